/*
 * Joins a host and a port into one text and takes such a text apart again. The overloads for
 * addresses and endpoints reduce to the string form, and parse_ip_port builds on the split, adding
 * the checks that the split leaves out. The split returns views into the caller's text, which must
 * outlive them.
 */
#include "base/host_port.hpp"

#include <string>

namespace ryn::base {

std::string host_port_text(std::string_view host, std::uint16_t port) {
    const bool bracketed = host.find(':') != std::string_view::npos;
    std::string out;
    // Room for two brackets, the colon and up to five port digits: 2 + 1 + 5 = 8.
    out.reserve(host.size() + 8);
    if (bracketed) out.push_back('[');
    out.append(host);
    if (bracketed) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

std::string host_port_text(const asio::ip::address& ip, std::uint16_t port) { return host_port_text(ip.to_string(), port); }

std::string host_port_text(const asio::ip::udp::endpoint& endpoint) {
    return host_port_text(endpoint.address(), endpoint.port());
}

std::optional<HostPortText> split_host_port(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // In "[::1]:80" close is 4, so the host is the 3 characters from 1 and the port starts at
        // 6.
        return HostPortText{text.substr(1, close - 1), text.substr(close + 2), true};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HostPortText{text.substr(0, colon), text.substr(colon + 1), false};
}

std::optional<IpPort> parse_ip_port(std::string_view text) {
    const auto parts = split_host_port(text);
    if (!parts) return std::nullopt;
    asio::error_code ec;
    const auto ip = asio::ip::make_address(std::string(parts->host), ec);
    const std::string_view port = parts->port;
    if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // Five digits reach at most 99999, which fits in 32 bits, so the range check sees the true
    // number before it is narrowed.
    std::uint32_t p = 0;
    for (char c : port) p = p * 10 + static_cast<std::uint32_t>(c - '0');
    if (p > 65535) return std::nullopt;
    return IpPort{ip, static_cast<std::uint16_t>(p)};
}

}  // namespace ryn::base
