#pragma once
// The guard every update address passes (manifest and package), the reading of a package's
// location against the manifest's address, and the same-origin rule.
//
// Hosts are read the way the network stack will read them: an IPv4 address in any of its
// spellings (127.1, 0x7f.1, 2130706433) is the address it names, and an IPv6 address is compared
// as its 16 bytes, so no other spelling slips past the refused and loopback hosts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ryn::updater {

enum class UrlRefusal { Invalid, Insecure, RefusedHost };

struct ParsedUrl {
    std::string url;     // the normalised address handed to the HTTPS client
    std::string scheme;  // lower case
    std::string host;    // lower case, without IPv6 brackets
    std::optional<std::uint16_t> port;  // as written; none when absent
};

base::Result<ParsedUrl, UrlRefusal> check_update_url(std::string_view text, bool allow_loopback_http);

// An IPv4 host text read by the URL standard's IPv4 rules (1 to 4 parts, each decimal, 0x-hex or
// 0-octal, the last one filling the remaining bytes). Nothing when the text is not an IPv4 address.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_host(std::string_view host);
// Whether the host text ends in a number, so that the URL standard reads it as IPv4 (and refuses
// it when that reading fails).
bool host_ends_in_number(std::string_view host);

// Whether two checked addresses share scheme, host (ASCII case folded) and port (the scheme's
// default applied).
bool same_origin(const ParsedUrl& a, const ParsedUrl& b);

enum class LocationError { OffServer, Unresolvable };
// The package location of a manifest read against the manifest's address: "//..." and any
// backslash are off the server; a text with "://" is absolute; anything else is resolved as a
// relative reference. The result is not yet checked.
base::Result<std::string, LocationError> resolve_location(const ParsedUrl& manifest, std::string_view location);

}  // namespace ryn::updater
