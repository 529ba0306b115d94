#include "base/host_port.hpp"

#include <string>

namespace ryn::base {

std::optional<HostPortText> split_host_port(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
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
    std::uint32_t p = 0;
    for (char c : port) p = p * 10 + static_cast<std::uint32_t>(c - '0');
    if (p > 65535) return std::nullopt;
    return IpPort{ip, static_cast<std::uint16_t>(p)};
}

}  // namespace ryn::base
