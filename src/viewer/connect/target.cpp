/*
 * Sorts connect text into a device number, an IP address with port, or a host name with port,
 * without resolving names. parse_connect_target tries these forms in that order and answers a
 * refusal with an error text for the user; parse_host_port gives a canonical host and port pair,
 * or nothing. Both read address literals through parse_socket_addr_literal, then bare addresses,
 * and leave names for last. The functions share no state, but the order of the attempts matters,
 * since a colon may belong to an IPv6 address or precede a port.
 */
#include "viewer/connect/target.hpp"

#include "base/host_port.hpp"
#include "wire/text_clean.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace ryn::viewer::connect {
namespace {

CommandError invalid(std::string_view message) {
    return new_command_error("invalid_target", std::string(message));
}

bool all_digits(std::string_view s) {
    // Without this the loop would accept empty text, and a missing port would read as 0.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits only, any number of leading zeros, value within 16 bits.
std::optional<std::uint32_t> parse_port_digits(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v stays small enough that the next multiplication cannot
        // overflow, however long the text is. Zero passes: callers that need a real port refuse it
        // themselves.
        if (v > 65535) return std::nullopt;
    }
    return v;
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view s) {
    if (s.empty() || s.size() > 15) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise; hence the copy.
    std::string tmp(s);
    std::array<unsigned char, 4> bytes{};
    if (inet_pton(AF_INET, tmp.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view s) {
    if (s.empty() || s.size() > 45) return std::nullopt;
    std::string tmp(s);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, tmp.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::address_v6(bytes);
}

std::optional<asio::ip::address> parse_ip(std::string_view s) {
    if (auto v4 = parse_v4(s)) return asio::ip::address(*v4);
    if (auto v6 = parse_v6(s)) return asio::ip::address(*v6);
    return std::nullopt;
}

std::optional<asio::ip::address_v4> mapped_v4(const asio::ip::address& ip) {
    if (!ip.is_v6()) return std::nullopt;
    auto v6 = ip.to_v6();
    if (!v6.is_v4_mapped()) return std::nullopt;
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
}

std::string canonical_ip_text(const asio::ip::address& ip) {
    if (auto v4 = mapped_v4(ip)) return v4->to_string();
    if (ip.is_v4()) return ip.to_v4().to_string();
    auto v6 = ip.to_v6();
    // The scope would otherwise be appended to the text as a % suffix.
    v6.scope_id(0);
    return v6.to_string();
}

std::string_view strip_brackets(std::string_view s) {
    if (s.size() > 1 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
    return s;
}

// Expects lower-case text: capitals are refused, so the caller folds them first. An empty label,
// as in "a..b" or after a final dot, fails too.
bool valid_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    std::string_view last;
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (char c : last)
        if (c < '0' || c > '9') return true;
    return false;
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr_literal(std::string_view text) {
    const auto parts = base::split_host_port(text);
    if (!parts) return std::nullopt;
    if (parts->bracketed) {
        std::string_view inside = parts->host;
        std::size_t pct = inside.find('%');
        if (pct != std::string_view::npos) {
            std::string_view scope = inside.substr(pct + 1);
            // Ten digits are enough for any 32-bit scope and keep the sum below well within 64
            // bits.
            if (!all_digits(scope) || scope.size() > 10) return std::nullopt;
            std::uint64_t v = 0;
            for (char c : scope) v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > 0xFFFFFFFFu) return std::nullopt;
            // The scope is validated, then dropped: [fe80::1%3]:4000 gives fe80::1 with port 4000.
            // inet_pton would refuse the text with the % part left in.
            inside = inside.substr(0, pct);
        }
        auto v6 = parse_v6(inside);
        auto port = parse_port_digits(parts->port);
        if (!v6 || !port) return std::nullopt;
        return SocketAddr{asio::ip::address(*v6), static_cast<std::uint16_t>(*port)};
    }
    auto v4 = parse_v4(parts->host);
    auto port = parse_port_digits(parts->port);
    if (!v4 || !port) return std::nullopt;
    return SocketAddr{asio::ip::address(*v4), static_cast<std::uint16_t>(*port)};
}

base::Result<ConnectTarget, CommandError> check_target_address(const SocketAddr& addr) {
    if (addr.port == 0) return base::Err{invalid(target_text::port)};
    if (addr.ip.is_v4()) {
        auto b = addr.ip.to_v4().to_bytes();
        if (addr.ip.to_v4().to_uint() == 0 || (b[0] >= 224 && b[0] <= 239)) return base::Err{invalid(target_text::address)};
        return ConnectTarget{TargetAddress{addr}};
    }
    auto v6 = addr.ip.to_v6();
    auto b = v6.to_bytes();
    bool all_zero = true;
    for (auto x : b) all_zero = all_zero && x == 0;
    if (all_zero || b[0] == 0xFF) return base::Err{invalid(target_text::address)};
    if (auto v4 = mapped_v4(addr.ip)) return ConnectTarget{TargetAddress{SocketAddr{asio::ip::address(*v4), addr.port}}};
    // Rebuilding from the bytes alone leaves any scope id behind.
    asio::ip::address_v6 clean(b);
    return ConnectTarget{TargetAddress{SocketAddr{asio::ip::address(clean), addr.port}}};
}

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text,
                                                                     std::uint16_t default_port) {
    text = wire::trim_white_space(text);
    if (text.empty() || text.size() > 300) return std::nullopt;
    if (auto lit = parse_socket_addr_literal(text)) {
        if (lit->port == 0) return std::nullopt;
        return std::pair{canonical_ip_text(lit->ip), lit->port};
    }
    // Must come before the split at the last colon, which would cut a bare IPv6 address such as
    // fe80::1 apart and get it refused.
    if (auto ip = parse_ip(strip_brackets(text))) return std::pair{canonical_ip_text(*ip), default_port};

    std::string_view host = text;
    std::uint16_t port = default_port;
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view after = text.substr(colon + 1);
        if (after.empty()) return std::nullopt;
        // One leading plus is tolerated, so "db:+80" means port 80; a second one fails the digit
        // check.
        if (after.front() == '+') after.remove_prefix(1);
        auto value = parse_port_digits(after);
        if (!value || *value == 0) return std::nullopt;
        port = static_cast<std::uint16_t>(*value);
        host = text.substr(0, colon);
    }
    // Removes one root dot: "Example.COM.:80" ends up as example.com with port 80, while "a..:80"
    // still fails on its empty label.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!valid_host(lower)) return std::nullopt;
    return std::pair{std::move(lower), port};
}

base::Result<ConnectTarget, CommandError> parse_connect_target(std::string_view raw) {
    std::string_view text = wire::trim_white_space(raw);
    if (text.empty()) return base::Err{invalid(target_text::empty)};
    if (text.size() > 128) return base::Err{invalid(target_text::too_long)};

    bool device_chars = true;
    for (char c : text) device_chars = device_chars && ((c >= '0' && c <= '9') || c == ' ' || c == '-');
    // Text made of digits, spaces and hyphens is decided here and does not fall through to the
    // host forms. "123 456-789" becomes 123456789; a tenth digit, too few digits or a leading zero
    // is an error.
    if (device_chars) {
        std::string digits;
        for (char c : text) {
            if (c == ' ' || c == '-') continue;
            if (digits.size() == 9) return base::Err{invalid(target_text::device)};
            digits.push_back(c);
        }
        if (digits.size() != 9 || digits.front() == '0') return base::Err{invalid(target_text::device)};
        return ConnectTarget{TargetDeviceNumber{std::move(digits)}};
    }

    if (auto lit = parse_socket_addr_literal(text)) return check_target_address(*lit);

    std::string_view bare = strip_brackets(text);
    if (auto v4 = parse_v4(bare)) return check_target_address(SocketAddr{asio::ip::address(*v4), kDefaultSessionPort});
    if (auto v6 = parse_v6(bare)) return check_target_address(SocketAddr{asio::ip::address(*v6), kDefaultSessionPort});

    // Picks the more precise error: "db:70000" and "db:0" are answered with the port message
    // instead of the general one. With a further colon before the last, the tail may be part of a
    // malformed IPv6 address, so no port is assumed.
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view after = text.substr(colon + 1);
        std::string_view before = text.substr(0, colon);
        if (all_digits(after) && before.find(':') == std::string_view::npos) {
            auto value = parse_port_digits(after);
            if (!value || *value == 0) return base::Err{invalid(target_text::port)};
        }
    }

    if (auto hp = parse_host_port(text, kDefaultSessionPort))
        return ConnectTarget{TargetHostName{std::move(hp->first), hp->second}};
    return base::Err{invalid(target_text::unparsed)};
}

}  // namespace ryn::viewer::connect
