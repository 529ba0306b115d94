#pragma once
// Internal state of the QUIC layer. Not part of the interface: only the quic sources include it.
//
// Locking: every endpoint has one mutex that guards its own state and that of all its
// connections and streams (ngtcp2 objects included). Signals (wake-ups of waiting coroutines) and
// timers are touched on the endpoint's strand only. ngtcp2 callbacks run with the mutex held and
// never write packets or close anything themselves; the caller of ngtcp2 acts after it returns.
//
// Each part has a header of its own: signal.hpp, routing_keys.hpp, stream_core.hpp,
// connection_core.hpp, pending_attempt.hpp, endpoint_core.hpp, tls.hpp and callbacks.hpp. This one
// holds what they all share: the sizes, the strand, the clock and the random source.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <cstdint>

namespace ryn::net::quic::detail {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;  // the largest value a QUIC field carries
inline constexpr std::size_t kCidLen = 16;  // every connection ID this endpoint issues
inline constexpr std::size_t kMaxGsoSegments = 64;
// Answers to Retry remembered after their attempt was decided (a few megabytes at most).
inline constexpr std::size_t kSpentRetryIdsKept = 65536;
inline constexpr std::size_t kGsoBytes = 65000;
inline constexpr std::size_t kRxBlock = 32 * 1024;     // received stream data is kept in blocks this big
inline constexpr std::size_t kBurstsPerFlush = 4;      // paced bursts one flush may send back to back
inline constexpr std::size_t kRxBatch = 8;             // receives taken by one system call
inline constexpr std::size_t kRxBufferSize = 65536;    // room for one receive (joined datagrams)
inline constexpr int kRxRounds = 8;                    // system calls before the receive loop yields
inline constexpr std::uint64_t kSoonNs = 100'000;      // deadlines this close are not left to the reactor

using Strand = asio::strand<asio::any_io_executor>;
using udp = asio::ip::udp;

std::uint64_t now_ns();
void random_bytes(std::uint8_t* out, std::size_t len);

struct EndpointCore;
struct ConnCore;

}  // namespace ryn::net::quic::detail
