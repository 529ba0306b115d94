#pragma once
// The state of one stream, both halves. Internal to the QUIC layer (core.hpp): guarded by the
// endpoint's mutex, its signals touched on the strand only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "net/quic/core.hpp"
#include "net/quic/signal.hpp"

namespace ryn::net::quic::detail {

struct StreamCore {
    StreamCore(ConnCore* conn, std::int64_t id, bool has_send, bool has_recv);

    ConnCore* conn;  // owners of the stream halves also own the connection
    std::int64_t id;
    bool has_send;
    bool has_recv;
    bool ngtcp2_closed = false;
    bool slot_returned = false;  // a peer's stream: the peer was given its place back

    // send half: bytes [tx_base, tx_end) are buffered in tx_chunks; [tx_written, tx_end) not yet
    // handed to ngtcp2; [tx_base, tx_acked) acknowledged and released
    std::deque<std::vector<std::uint8_t>> tx_chunks;
    // Bytes dropped by a reset or a stop: ngtcp2 may still point into them (a lost packet's data
    // waiting to go again) until it closes the stream, so they are freed only then.
    std::deque<std::vector<std::uint8_t>> tx_retired;
    std::uint64_t tx_base = 0;
    std::uint64_t tx_end = 0;
    std::uint64_t tx_written = 0;
    std::uint64_t tx_acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool tx_reset = false;
    bool tx_stopped = false;  // the peer sent STOP_SENDING
    std::uint64_t stop_code = 0;
    int priority = 0;
    std::uint64_t served_seq = 0;
    Signal tx_signal;

    // receive half
    std::deque<std::vector<std::uint8_t>> rx_chunks;
    std::size_t rx_pos = 0;  // read position inside rx_chunks.front()
    bool rx_fin = false;
    std::optional<std::uint64_t> rx_reset;
    bool rx_stopped = false;
    Signal rx_signal;

    bool tx_pending() const { return !tx_reset && !tx_stopped && (tx_written < tx_end || (fin_requested && !fin_sent)); }
    // Drops every buffered byte (reset or stopped). They are freed once ngtcp2 closes the stream
    // and count against the connection's send window until then.
    void release_tx();
    // Frees the bytes a reset or stop dropped (ngtcp2 closed the stream, or the connection is gone).
    void free_retired();
};

}  // namespace ryn::net::quic::detail
