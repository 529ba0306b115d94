#pragma once
// Writing and reading "host:port" and "[v6]:port" texts: the rendezvous server's listening address,
// a viewer's target, the last address a host was reached at, and every address the program shows or
// logs. The writer and the split are written once here; each reader checks the parts against its
// own rules.

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::base {

// The host, inside square brackets when it holds a colon (an IPv6 address, with its scope when it
// has one), then ':' and the port in decimal: "10.0.0.5:47624", "[::1]:47624", "name.example:80".
std::string host_port_text(std::string_view host, std::uint16_t port);
std::string host_port_text(const asio::ip::address& ip, std::uint16_t port);
std::string host_port_text(const asio::ip::udp::endpoint& endpoint);

struct HostPortText {
    std::string_view host;
    std::string_view port;
    bool bracketed = false;  // the host was written inside "[...]"
};

// With a leading '[': the text inside the brackets up to "]:" and the port after it; otherwise the
// text before the last ':' and the port after it. Nothing without that separator; neither part is
// checked.
std::optional<HostPortText> split_host_port(std::string_view text);

struct IpPort {
    asio::ip::address ip;
    std::uint16_t port = 0;
};

// split_host_port, then the host as an IP address (as asio reads one) and the port as 1 to 5
// decimal digits up to 65535 (0 included: callers that refuse it say so).
std::optional<IpPort> parse_ip_port(std::string_view text);

}  // namespace ryn::base
