#pragma once
// The keys datagrams are routed by: a peer's address and a connection ID. Internal to the QUIC
// layer (core.hpp).

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/quic/core.hpp"

namespace ryn::net::quic::detail {

// A peer's address as a key: family, address, port, and the scope of an IPv6 address; equal
// for equal udp::endpoint values whatever else the kernel left in the sockaddr.
struct AddressKey {
    std::array<std::uint8_t, 24> bytes{};
    bool operator==(const AddressKey&) const = default;
};
struct AddressKeyHash {
    std::size_t operator()(const AddressKey& k) const;
};
AddressKey address_key(const sockaddr* sa, socklen_t len);

// A connection ID as a key, held in place: looked up for every datagram that arrives, it should
// cost neither an allocation nor a trip to memory elsewhere.
struct CidKey {
    std::uint8_t len = 0;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    bool operator==(const CidKey&) const = default;
};
struct CidKeyHash {
    std::size_t operator()(const CidKey& k) const;
};

udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len);
CidKey cid_key(const std::uint8_t* data, std::size_t len);
inline CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

}  // namespace ryn::net::quic::detail
