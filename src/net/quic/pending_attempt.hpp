#pragma once
// An incoming attempt waiting for the application's decision. Internal to the QUIC layer
// (core.hpp); the queue and its policy are the endpoint core's (pending_attempts.cpp).

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "net/quic/core.hpp"
#include "net/quic/routing_keys.hpp"

namespace ryn::net::quic::detail {

struct PendingAttempt {
    udp::endpoint remote;
    sockaddr_storage remote_sa{};
    socklen_t remote_len = 0;
    std::vector<std::vector<std::uint8_t>> packets;
    ngtcp2_pkt_hd hd{};  // of packets[0]; its token points into packets[0]
    bool validated = false;
    ngtcp2_cid odcid{};  // original DCID recovered from a retry token
    std::optional<std::uint64_t> retry_round_trip_ns;  // from our Retry to the client's answer
    CidKey key;          // DCID
    std::uint64_t arrived = 0;
    std::uint64_t seq = 0;  // order of arrival
    bool decided = false;
};

}  // namespace ryn::net::quic::detail
