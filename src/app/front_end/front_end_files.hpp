#pragma once
// The front end's files as they are embedded in the program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop_shell.hpp"

namespace ryn::app::front_end {

struct FrontEndEntry {
    const char* path;  // below the front end's root, "/" separated: "index.html", "assets/app.js"
    const char* begin;
    const char* end;
};

// Every embedded file, by path (generated at build time).
const std::vector<FrontEndEntry>& front_end_entries();

// The bytes of the embedded file at `path`; nothing when there is none.
std::optional<std::string_view> front_end_file(std::string_view path);

// Whether a front end was embedded at all (its "index.html").
bool front_end_embedded();

// The embedded files as the shell serves them.
platform::desktop::PageFiles embedded_page_files();

}  // namespace ryn::app::front_end
