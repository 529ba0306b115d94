#pragma once
// Small text helpers of the viewer: Unicode white-space trimming and socket-address texts.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ryn::viewer {

// Removes the Unicode White_Space characters from both ends of a UTF-8 text. Invalid UTF-8 in the
// middle is left alone; only whole white-space characters are taken off the ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// A socket address the viewer connects to: an IP address (IPv6 always with scope 0) and a port.
struct SocketAddr {
    asio::ip::address ip;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "a.b.c.d:port" or "[v6]:port" (the compressed lower-case IPv6 form, no scope).
std::string format_socket_addr(const SocketAddr& addr);

}  // namespace ryn::viewer
