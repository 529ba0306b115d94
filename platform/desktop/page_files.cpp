/*
 * Maps request paths to relative file paths and file names to content types, by string work alone:
 * the disk is not touched, so a returned path may name no file. Doubtful paths are refused, not
 * repaired or decoded. The two functions share no state.
 */
#include "platform/desktop/page_files.hpp"

#include <array>
#include <utility>

namespace ryn::platform::desktop {

std::string_view page_content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // Only the last segment is searched, so the dot in "v1.2/readme" is not taken for an
    // extension.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = name.substr(dot);
        // Matching is exact and case-sensitive: "app.js.map" gives ".map", while ".JS" falls
        // through to the default.
        for (const auto& [e, type] : kTypes)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::optional<std::string> page_file_path(std::string_view request_path) {
    // Cut first, so the checks below do not refuse a "%" or "//" in the query.
    if (const auto q = request_path.find_first_of("?#"); q != std::string_view::npos) request_path = request_path.substr(0, q);
    if (request_path.empty() || request_path.front() != '/') return std::nullopt;
    request_path.remove_prefix(1);
    if (request_path.empty()) return std::string("index.html");
    std::string_view rest = request_path;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // A trailing slash leaves an empty last segment, so "/assets/" is refused.
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        for (const char c : segment) {
            // "%2e%2e" would pass the dot check above as an ordinary name; refusing "%" stops it
            // here.
            if (c == '\\' || c == '%' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::string(request_path);
}

}  // namespace ryn::platform::desktop
