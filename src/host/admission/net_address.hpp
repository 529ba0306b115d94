#pragma once
// Addresses as the host keys them: the IP of a remote socket address with an IPv4-mapped IPv6
// address (::ffff:a.b.c.d) taken as the IPv4 address it carries. IPv4-compatible addresses
// (::a.b.c.d) stay IPv6. Handshake slots, the attempt limiter, cool-downs and relay tests all use
// this form so that one peer cannot count twice by switching notation.

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>

namespace ryn::host::admission {

using IpAddress = asio::ip::address;
using SocketAddress = asio::ip::udp::endpoint;
using Fingerprint = std::array<std::uint8_t, 32>;

inline IpAddress normalize_address(const IpAddress& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

inline SocketAddress normalize_socket_address(const SocketAddress& s) {
    return SocketAddress(normalize_address(s.address()), s.port());
}

struct FingerprintHash {
    std::size_t operator()(const Fingerprint& f) const noexcept {
        // Fingerprints are SHA-256 outputs chosen by peers; mix in a per-process seed so a peer
        // cannot aim many keys at one bucket.
        std::size_t h = seed();
        for (auto b : f) h = (h ^ b) * 1099511628211ull;
        return h;
    }
    static std::size_t seed();
};

struct IpAddressHash {
    std::size_t operator()(const IpAddress& a) const noexcept;
};

}  // namespace ryn::host::admission
