#pragma once
// The connection IDs of Retry answers that already became attempts. A client keeps resending its
// answer to a Retry (the same connection ID, the same token) until it hears from the server; with
// a long round trip, copies still arrive after the attempt has been decided and its connection,
// which keeps no closing period before its handshake ends, has gone. Such a copy carries a valid
// token, so without this record it would open a second attempt for a client that has been told
// no, holding a handshake place in its network's name until it times out. Remembered for as long
// as a token is valid, at most `capacity` at a time (the oldest forgotten first), so a flood costs
// a bounded amount of memory.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "net/quic/routing_keys.hpp"

namespace ryn::net::quic::detail {

class SpentRetryIds {
public:
    SpentRetryIds(std::uint64_t lifetime_ns, std::size_t capacity) : lifetime_ns_(lifetime_ns), capacity_(capacity ? capacity : 1) {}

    // `id` opened an attempt at `now` (nanoseconds on the endpoint's token clock).
    void spend(const CidKey& id, std::uint64_t now);
    // True when `id` already opened an attempt that is still within a token's lifetime.
    bool spent(const CidKey& id, std::uint64_t now);
    std::size_t size() const { return by_id_.size(); }

private:
    void forget_expired(std::uint64_t now);

    const std::uint64_t lifetime_ns_;
    const std::size_t capacity_;
    std::unordered_map<CidKey, std::uint64_t, CidKeyHash> by_id_;
    std::deque<std::pair<CidKey, std::uint64_t>> in_order_;
};

}  // namespace ryn::net::quic::detail
