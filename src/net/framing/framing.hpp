#pragma once
// Frames on a byte stream: a 4-byte big-endian payload length, then the payload. Writing sends a
// frame built in memory in one call; reading takes the length, refuses one over the reader's
// limit before any payload byte is read, then reads the payload in pieces of at most 64 KiB.
//
// Every read failure leaves the stream inside a frame (or ended): the returned error carries
// leaves_stream_mid_frame() == true and the caller must close the stream. A payload that was read
// whole and then fails to decode leaves the stream in step; the caller may read on.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "wire/host_control.hpp"
#include "wire/transport_error.hpp"
#include "net/stream/byte_stream.hpp"

namespace ryn::net::framing {

using Payload = std::vector<std::uint8_t>;
using wire::TransportError;

// Payload bytes reserved before data arrives, and the size of each exact read of a payload.
inline constexpr std::size_t kPayloadPiece = 65536;

// Writes a built frame whole. Failures are Io errors with the transport's text ("sending stopped
// by peer: error N", "connection lost", "closed stream", "0-RTT rejected").
asio::awaitable<base::Status<TransportError>> send_frame_bytes(stream::SendStream& send, std::span<const std::uint8_t> frame);

// Fills `buffer` completely. The stream ending first is Closed "akış beklenenden erken bitti";
// a read failure is Closed with the transport's text ("stream reset by peer: error N", ...).
asio::awaitable<base::Status<TransportError>> read_exact_frame_bytes(stream::RecvStream& recv, std::span<std::uint8_t> buffer);

// Reads a payload of known length in pieces of at most 64 KiB, growing the buffer as data comes.
asio::awaitable<base::Result<Payload, TransportError>> read_frame_payload(stream::RecvStream& recv, std::size_t length);

// Reads the next frame's payload. A length over `maximum` is Protocol "mesaj çok büyük: {L} bayt",
// and no payload byte is read. A stream that ends between frames is the Closed error above.
asio::awaitable<base::Result<Payload, TransportError>> read_frame(stream::RecvStream& recv, std::uint32_t maximum);

// read_frame for a frame that may hold a secret (a Hello with its access code): the payload goes
// straight into one wiping buffer of its exact length, so no path, a cut-off frame included, leaves
// a copy behind. Same errors as read_frame.
asio::awaitable<base::Result<base::SecretBytes, TransportError>> read_secret_frame(stream::RecvStream& recv,
                                                                                std::uint32_t maximum);

// Encodes one host message into a frame (payload limit 262144) and writes it. Too large: the
// Protocol size error, and nothing is written, so the stream stays usable. The caller holds the
// send half exclusively for the call (one lock around each call when several tasks share it).
asio::awaitable<base::Status<TransportError>> write_host_control(stream::SendStream& send,
                                                           const wire::HostControl& message);

// Texts of the transport's failures, as framing reports them.
TransportError write_failure(const stream::StreamError& e);
TransportError read_failure(const stream::StreamError& e);

}  // namespace ryn::net::framing
