#pragma once
// The front end's built files, carried inside the program: the page, its script, its style sheet
// and its fonts, looked up by their path below the page's root.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ryn::app {

struct PageFile {
    std::string_view path;
    std::span<const std::uint8_t> bytes;
    std::string_view content_type;
};

// The file at `path` ("index.html", "app.js", "fonts/…"; a leading "/" is ignored, and "" or "/"
// name "index.html"), or nothing.
std::optional<PageFile> page_file(std::string_view path);

// The content-security policy every page file is served with.
std::string_view page_security_policy();

}  // namespace ryn::app
