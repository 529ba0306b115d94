/*
 * Zeroes the IPv6 scope on a copy before the text is built, so the caller's address stays
 * unchanged.
 */
#include "viewer/text.hpp"

#include <string>

#include "base/host_port.hpp"

namespace ryn::viewer {

std::string format_socket_addr(const SocketAddr& addr) {
    asio::ip::address ip = addr.ip;
    if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        ip = v6;
    }
    return base::host_port_text(ip, addr.port);
}

}  // namespace ryn::viewer
