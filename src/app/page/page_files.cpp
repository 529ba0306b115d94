/*
 * Serves files from the generated table: the wanted path is matched exactly against the entries
 * until the one with a null path, and the content type is chosen from the suffix.
 */
#include "app/page/page_files.hpp"

#include <cstring>

#include "app/page/embedded_page_files.hpp"

namespace ryn::app {

namespace {

std::string_view content_type_of(std::string_view path) {
    auto ends = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    // The suffix test is case-sensitive, so "logo.PNG" ends up here.
    return "application/octet-stream";
}

}  // namespace

std::optional<PageFile> page_file(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Both "" and "/" are empty by now; "//app.js" has become "app.js".
    if (path.empty()) path = "index.html";
    for (const detail::EmbeddedPageFile* f = detail::kEmbeddedPageFiles; f->path != nullptr; ++f) {
        if (path == std::string_view(f->path, std::strlen(f->path))) {
            // The result points into the table's own memory; no bytes are copied.
            return PageFile{std::string_view(f->path), std::span<const std::uint8_t>(f->data, f->size),
                            content_type_of(path)};
        }
    }
    return std::nullopt;
}

std::string_view page_security_policy() {
    // With 'none' as the default, a kind of load without its own rule here is refused.
    return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
           "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; worker-src 'self'; object-src 'none'; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace ryn::app
