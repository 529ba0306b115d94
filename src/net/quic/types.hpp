#pragma once
// Plain records the QUIC layer reports: how a connection ended, its statistics, and the error of a
// connection attempt that could not even start.

#include <chrono>
#include <cstdint>
#include <string>

namespace ryn::net::quic {

// How a connection ended. `code` and `reason` are meaningful for `application` and `transport`
// (the peer's CONNECTION_CLOSE) and for `local` (what this side sent) and `local_error` (the
// transport error this side closed with, e.g. 0x100 + alert after a refused certificate).
enum class CloseKind : std::uint8_t {
    application,       // the peer closed with an application error code
    transport,         // the peer closed with a transport error code; TLS alerts are 0x100..0x1ff
    idle_timeout,      // nothing heard within the idle time-out
    stateless_reset,   // the peer answered with a stateless reset (it lost the connection's state)
    local,             // this side closed it (close(), close_all(), or the last handle went away)
    version_mismatch,  // version negotiation failed: no common QUIC version
    local_error,       // this side's transport failed (handshake or protocol error, ids exhausted)
};

struct CloseReason {
    CloseKind kind = CloseKind::local;
    std::uint64_t code = 0;
    std::string reason;

    // A transport close whose code carries a TLS alert (0x100 + alert number).
    bool is_tls_alert() const { return kind == CloseKind::transport && code >= 0x100 && code <= 0x1ff; }
    // The transport's own one-line English description, e.g.
    // "closed by peer: application error 12 (paylasim durduruldu)".
    std::string describe() const;

    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// English name of a QUIC transport error code ("CONNECTION_REFUSED", "CRYPTO_ERROR (alert 42)").
std::string transport_error_name(std::uint64_t code);

// Well-known transport error codes callers compare against.
inline constexpr std::uint64_t kConnectionRefused = 0x2;
inline constexpr std::uint64_t kInvalidToken = 0xb;
inline constexpr std::uint64_t kCryptoErrorBase = 0x100;

// Counters since the connection began, read in one go.
struct ConnectionStats {
    std::chrono::nanoseconds smoothed_rtt{0};
    std::chrono::nanoseconds min_rtt{0};
    std::uint64_t congestion_window = 0;   // bytes
    std::uint64_t slow_start_threshold = 0;  // bytes; UINT64_MAX while still in slow start
    std::uint64_t delivery_rate = 0;       // bytes a second, the transport's latest estimate
    std::uint64_t bytes_in_flight = 0;
    std::uint64_t bytes_sent = 0;          // UDP payload bytes put on the network
    std::uint64_t bytes_received = 0;      // UDP payload bytes taken from the network
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_lost = 0;        // packets carrying stream data declared lost
    std::uint64_t congestion_events = 0;   // entries into congestion recovery
    // Stream bytes held for sending: those not yet acknowledged and those of reset or stopped
    // streams the transport may still read. Never more than the send window.
    std::uint64_t send_buffered = 0;
};

// What an endpoint holds and what strangers sent it, read in one go.
struct EndpointStats {
    std::size_t connections = 0;        // open, closing and draining ones (Endpoint::connection_count)
    // Connection states not yet freed: the connections above and closed ones whose handles or
    // streams are still held somewhere. Back to zero once every connection has gone.
    std::size_t connection_states = 0;
    std::uint64_t unknown_datagrams = 0;       // short-header datagrams of no known connection ID
    std::uint64_t stateless_resets_sent = 0;   // answers to such datagrams from unknown addresses
    std::size_t attempts_waiting = 0;  // incoming attempts not yet accepted or refused
    // With every place for undecided attempts taken: attempts asked to prove their address
    // instead of waiting, and waiting ones pushed out for a newcomer that had proved it.
    std::uint64_t attempts_asked_to_retry = 0;
    std::uint64_t attempts_pushed_out = 0;
    // Copies of an answer to a Retry that arrived after its attempt had been decided, refused
    // instead of opening a second attempt.
    std::uint64_t late_retry_answers = 0;
    // Times the memory that closed connections left with the allocator went back to the system
    // (after their number fell to half its peak, by at least a few hundred).
    std::uint64_t memory_returns = 0;
};

}  // namespace ryn::net::quic
