#pragma once
// Reading "host:port" and "[v6]:port" texts: the rendezvous server's listening address, a viewer's
// target and the last address a host was reached at. The split is written once here; each caller
// checks the parts against its own rules.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ryn::base {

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
