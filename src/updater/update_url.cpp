/*
 * Decides whether an address may be used for updates and works out where a package lies relative
 * to its manifest. check_update_url lets libcurl split the text, reads the host as IPv6, IPv4 or a
 * name, and applies the refused-host, loopback and scheme rules to that reading. Its ParsedUrl
 * then feeds resolve_location and same_origin. What resolve_location returns is plain text that
 * must go through check_update_url itself before use. No name is looked up here; the rules see
 * only what the address spells out.
 */
#include "updater/update_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "wire/text_clean.hpp"

namespace ryn::updater {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the text it hands out, so it is copied and released with curl_free. A part the
// address does not have comes back as an error code and reads as nothing.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One part of an IPv4 host: decimal, "0x"/"0X" hexadecimal or "0"-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part, as in "1..2", makes the whole host invalid, unlike a bare "0x", which counts
    // as 0 below.
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        // "0x7f" loses its prefix and reads as 7 * 16 + 15 = 127.
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        // "010" reads as 8. A lone "0" is too short for this branch and stays decimal.
        part.remove_prefix(1);
        base = 8;
    }
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // Catches 8 and 9 in an octal part.
        if (d >= base) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Checked after every digit, so v is below about 2^40 before the next multiplication by at
        // most 16, which fits in 64 bits.
        if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far beyond any valid part; stops overflow
    }
    return v;
}

// Keeps empty parts: "a." gives "a" and "", and an empty host gives one empty part. The result
// therefore has at least one element, which the callers' use of back() relies on.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        auto dot = host.find('.', pos);
        parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return parts;
}

using Ipv6 = std::array<std::uint8_t, 16>;

std::optional<Ipv6> parse_ipv6(std::string_view text) {
    // A zone such as "%eth0" is cut off because inet_pton does not accept one; without a '%' the
    // whole text is kept. The copy also supplies the terminating null.
    std::string s(text.substr(0, text.find('%')));
    Ipv6 out{};
    if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

// The IPv4 address an IPv6 address maps (::ffff:a.b.c.d).
std::optional<std::array<std::uint8_t, 4>> mapped_ipv4(const Ipv6& a) {
    for (int i = 0; i < 10; ++i)
        if (a[static_cast<std::size_t>(i)] != 0) return std::nullopt;
    if (a[10] != 0xff || a[11] != 0xff) return std::nullopt;
    return std::array<std::uint8_t, 4>{a[12], a[13], a[14], a[15]};
}

// Expects the address as bytes in written order, so a[0] is the first number of the dotted form.
bool refused_ipv4(const std::array<std::uint8_t, 4>& a) {
    // The whole link-local block: cloud metadata services answer on more than one of its addresses.
    if (a[0] == 169 && a[1] == 254) return true;
    return a == std::array<std::uint8_t, 4>{100, 100, 100, 200};
}

}  // namespace

bool host_ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is ignored, so "127.0.0.1." is still numeric. With two, the last part stays
    // empty and the host counts as a name.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last)
        if (c < '0' || c > '9') all_digits = false;
    if (all_digits) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_host(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Each part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part fills the bytes the others leave: four parts leave 1, two leave 3, one leaves
    // all 4. For "127.1" the limit is 2^24.
    const std::size_t rest = 5 - numbers.size();
    if (numbers.back() >= (1ull << (8 * rest))) return std::nullopt;
    std::uint64_t v = numbers.back();
    // Puts the leading parts into the top bytes. "127.1" gives 1 + (127 << 24) = 0x7F000001, which
    // is 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Order matters for the reason returned: malformed input is Invalid before the host is judged, and
// a refused host is reported as RefusedHost even when the scheme is plain http.
base::Result<ParsedUrl, UrlRefusal> check_update_url(std::string_view text, bool allow_loopback_http) {
    const std::string trimmed(wire::trim_white_space(text));
    UrlHandle u(curl_url());
    if (!u) return base::Err{UrlRefusal::Invalid};
    // The flag lets libcurl parse schemes it does not support, so that these reach the scheme test
    // and are reported as Insecure, not Invalid.
    if (curl_url_set(u.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return base::Err{UrlRefusal::Invalid};
    }
    auto scheme = get_part(u.get(), CURLUPART_SCHEME);
    if (!scheme) return base::Err{UrlRefusal::Invalid};
    *scheme = ascii_lower(*scheme);
    if (*scheme != "http" && *scheme != "https") return base::Err{UrlRefusal::Insecure};

    auto raw_host = get_part(u.get(), CURLUPART_HOST);
    if (!raw_host) return base::Err{UrlRefusal::Invalid};
    std::string host = *raw_host;
    // Remembered before the brackets are stripped, since afterwards nothing else marks the host as
    // IPv6.
    const bool bracketed = !host.empty() && host.front() == '[';
    while (!host.empty() && host.front() == '[') host.erase(host.begin());
    while (!host.empty() && host.back() == ']') host.pop_back();
    if (host.empty()) return base::Err{UrlRefusal::Invalid};
    host = ascii_lower(host);
    // Only an IPv6 host may hold a '%', where it starts a zone.
    if (host.find('%') != std::string::npos && !bracketed) return base::Err{UrlRefusal::Invalid};

    // An address carrying a user name or password is refused outright.
    if (get_part(u.get(), CURLUPART_USER) || get_part(u.get(), CURLUPART_PASSWORD)) return base::Err{UrlRefusal::Invalid};

    std::optional<std::array<std::uint8_t, 4>> v4;
    std::optional<Ipv6> v6;
    if (bracketed) {
        v6 = parse_ipv6(host);
        if (!v6) return base::Err{UrlRefusal::Invalid};
        v4 = mapped_ipv4(*v6);
    } else if (host_ends_in_number(host)) {
        v4 = parse_ipv4_host(host);
        if (!v4) return base::Err{UrlRefusal::Invalid};
    }

    // Names compare without the root's trailing dot, which names the same host.
    std::string name = host;
    if (!bracketed && name.size() > 1 && name.back() == '.') name.pop_back();
    if (name == "metadata.google.internal" || name == "metadata.goog" || ends_with(name, ".internal")) {
        return base::Err{UrlRefusal::RefusedHost};
    }
    if (v4 && refused_ipv4(*v4)) return base::Err{UrlRefusal::RefusedHost};
    if (v6) {
        // Parsed once and compared as 16 bytes, so the way the zeros are written makes no
        // difference.
        static const auto metadata6 = parse_ipv6("fd00:ec2::254");
        if (metadata6 && *v6 == *metadata6) return base::Err{UrlRefusal::RefusedHost};
    }

    bool loopback = v4 && (*v4)[0] == 127;
    if (v6) {
        static const auto one = parse_ipv6("::1");
        if (one && *v6 == *one) loopback = true;
    }
    if (*scheme == "http" && !(allow_loopback_http && loopback)) return base::Err{UrlRefusal::Insecure};
    // Without the flag, loopback is refused over https as well, by address or by the localhost
    // names.
    if (*scheme == "https" && !allow_loopback_http) {
        if (loopback || name == "localhost" || ends_with(name, ".localhost")) return base::Err{UrlRefusal::RefusedHost};
    }

    ParsedUrl out;
    // Read back from the parsed handle rather than taken from the input, so the address passed on
    // is the one whose parts were checked.
    auto full = get_part(u.get(), CURLUPART_URL);
    if (!full) return base::Err{UrlRefusal::Invalid};
    out.url = *full;
    out.scheme = *scheme;
    out.host = host;
    // Set only when the address writes a port; same_origin fills in the default.
    if (auto port = get_part(u.get(), CURLUPART_PORT)) {
        try {
            const unsigned long p = std::stoul(*port);
            if (p > 65535) return base::Err{UrlRefusal::Invalid};
            out.port = static_cast<std::uint16_t>(p);
        } catch (...) {
            return base::Err{UrlRefusal::Invalid};
        }
    }
    return out;
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
    auto effective = [](const ParsedUrl& u) -> std::optional<std::uint16_t> {
        if (u.port) return u.port;
        if (u.scheme == "http" || u.scheme == "ws") return 80;
        if (u.scheme == "https" || u.scheme == "wss") return 443;
        if (u.scheme == "ftp") return 21;
        return std::nullopt;
    };
    return a.scheme == b.scheme && ascii_lower(a.host) == ascii_lower(b.host) && effective(a) == effective(b);
}

base::Result<std::string, LocationError> resolve_location(const ParsedUrl& manifest, std::string_view location) {
    const std::string text(wire::trim_white_space(location));
    // "//other/x" would keep the scheme but replace the host, so it is turned away before any
    // resolving.
    if (text.rfind("//", 0) == 0 || text.find('\\') != std::string::npos) return base::Err{LocationError::OffServer};
    // Returned as written, whichever host it names; the caller still has to check it.
    if (text.find("://") != std::string::npos) return text;
    if (text.empty()) return manifest.url;
    UrlHandle u(curl_url());
    if (!u) return base::Err{LocationError::Unresolvable};
    if (curl_url_set(u.get(), CURLUPART_URL, manifest.url.c_str(), 0) != CURLUE_OK) {
        return base::Err{LocationError::Unresolvable};
    }
    // A relative reference set on a handle that holds an address is resolved against it.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return base::Err{LocationError::Unresolvable};
    auto full = get_part(u.get(), CURLUPART_URL);
    if (!full) return base::Err{LocationError::Unresolvable};
    return *full;
}

}  // namespace ryn::updater
