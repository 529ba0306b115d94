// The keys datagrams are routed by: a peer's address and a connection ID.

#include "net/quic/routing_keys.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace ryn::net::quic::detail {

// An ID longer than NGTCP2_MAX_CIDLEN is cut to that length. Bytes past len stay zero, which the
// defaulted comparison relies on, since it compares the whole array.
CidKey cid_key(const std::uint8_t* data, std::size_t len) {
    CidKey k;
    k.len = static_cast<std::uint8_t>(std::min(len, k.bytes.size()));
    std::memcpy(k.bytes.data(), data, k.len);
    return k;
}

// Only the len bytes in use are hashed; equal keys agree on them, so they hash alike.
std::size_t CidKeyHash::operator()(const CidKey& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
}

// Copies chosen fields to fixed offsets in a zeroed array, so padding and the IPv6 flow
// information never reach the key.
AddressKey address_key(const sockaddr* sa, socklen_t len) {
    AddressKey k;
    auto* out = k.bytes.data();
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        // The tag keeps the families apart; port and address follow in network order, up to byte
        // 6.
        out[0] = 4;
        std::memcpy(out + 1, &in->sin_port, 2);
        std::memcpy(out + 3, &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out[0] = 6;
        std::memcpy(out + 1, &in6->sin6_port, 2);
        std::memcpy(out + 3, &in6->sin6_addr, 16);
        // One link-local address can exist on several interfaces, and the scope tells them apart.
        std::memcpy(out + 19, &in6->sin6_scope_id, 4);
    }
    return k;
}

std::size_t AddressKeyHash::operator()(const AddressKey& k) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()));
}

udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len) {
    udp::endpoint ep;
    std::memcpy(ep.data(), sa, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
    ep.resize(len);
    return ep;
}

}  // namespace ryn::net::quic::detail
