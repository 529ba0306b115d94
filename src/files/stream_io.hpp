#pragma once
// Reading and writing the units of a file stream: header and trailer frames (4-byte big-endian
// length, 1..65536 bytes of CBOR), data chunks (4-byte length, 1..1 MiB of raw bytes) and the
// end-of-data marker (a zero length). Readers validate a length before allocating for it and run
// under their own deadlines: 15 s for a frame, 60 s for a chunk. None of these closes, finishes
// or resets the stream: that is the caller's decision.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/async_tools.hpp"
#include "base/result.hpp"
#include "files/stream_records.hpp"
#include "net/stream/byte_stream.hpp"
#include "wire/transport_error.hpp"

namespace ryn::files {

using wire::TransportError;
using TaskClock = base::TaskClock;

inline constexpr std::chrono::seconds kFrameDeadline{15};
inline constexpr std::chrono::seconds kChunkDeadline{60};
inline constexpr std::chrono::seconds kOpenStreamDeadline{10};

// Failure texts carried by the errors (the caller may replace them with its own user texts).
inline constexpr std::string_view kEndedEarlyText = "akış erken bitti";
inline constexpr std::string_view kFrameLateText = "akış başlığı gelmedi";
inline constexpr std::string_view kChunkLateText = "veri gelmedi";

// Writes every byte; a stream failure is Io with the transport's description.
asio::awaitable<base::Status<TransportError>> write_all_to_stream(net::stream::SendStream& send, std::span<const std::uint8_t> bytes);
// Fills `buffer`; the stream ending first is Closed "akış erken bitti", any other failure Closed
// with the transport's description.
asio::awaitable<base::Status<TransportError>> read_exact_from_stream(net::stream::RecvStream& recv, std::span<std::uint8_t> buffer);

// Refuses an encoding outside 1..65536 bytes ("akış başlığı çok büyük: L") before writing.
asio::awaitable<base::Status<TransportError>> write_stream_frame(net::stream::SendStream& send, const Frame& frame);
// Protocol "akış başlığı boyutu geçersiz: L", Protocol "akış başlığı çözümlenemedi: ...",
// Timeout "akış başlığı gelmedi".
asio::awaitable<base::Result<Frame, TransportError>> read_stream_frame(net::stream::RecvStream& recv, TaskClock& clock);

// Refuses 0 or more than 1 MiB ("veri parçası boyutu geçersiz: n") before writing.
asio::awaitable<base::Status<TransportError>> write_data_chunk(net::stream::SendStream& send, std::span<const std::uint8_t> bytes);
asio::awaitable<base::Status<TransportError>> write_end_of_data(net::stream::SendStream& send);
// A chunk's bytes, or none at the end-of-data marker. Protocol "veri parçası çok büyük: n",
// Timeout "veri gelmedi".
asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>, TransportError>> read_data_chunk(net::stream::RecvStream& recv,
                                                                                                  TaskClock& clock);
// The same into a caller's buffer of at least 1 MiB, so a receiver reuses one allocation; the
// size of the chunk read, 0 at the end-of-data marker.
asio::awaitable<base::Result<std::size_t, TransportError>> read_data_chunk_into(net::stream::RecvStream& recv, TaskClock& clock,
                                                                          std::vector<std::uint8_t>& buffer);
// The same into `room`, which must hold at least 1 MiB: the chunk's bytes land at its start.
asio::awaitable<base::Result<std::size_t, TransportError>> read_data_chunk_into(net::stream::RecvStream& recv, TaskClock& clock,
                                                                          std::span<std::uint8_t> room);

}  // namespace ryn::files
