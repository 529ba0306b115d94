#pragma once
// The socket address the viewer connects to, and its text.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ryn::viewer {

// A socket address the viewer connects to: an IP address (IPv6 always with scope 0) and a port.
struct SocketAddr {
    asio::ip::address ip;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "a.b.c.d:port" or "[v6]:port" (the compressed lower-case IPv6 form, no scope).
std::string format_socket_addr(const SocketAddr& addr);

}  // namespace ryn::viewer
