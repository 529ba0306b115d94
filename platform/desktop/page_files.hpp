#pragma once
// How the front end's files are served, whatever shell serves them: their content types, the
// content security policy of the page, and which paths may be asked for at all.

#include <optional>
#include <string>
#include <string_view>

namespace ryn::platform::desktop {

// Scripts and styles only from the page's own origin; no inline or remote script, no plug-ins,
// no frames, no other base.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// By the file name's extension; "application/octet-stream" for an unknown one.
std::string_view page_content_type(std::string_view path);

// The path of a request ("/assets/app.js?v=1" → "assets/app.js"; "/" → "index.html"); nothing for
// a path that climbs out of the root, holds a back-slash, a NUL, an escape or an empty segment.
std::optional<std::string> page_file_path(std::string_view request_path);

}  // namespace ryn::platform::desktop
