#pragma once
// The two halves of an ordered byte stream as the session code sees them. QUIC streams implement
// them in the transport; tests use in-memory pipes. Frame reading and writing sit on top.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace ryn::net::stream {

enum class StreamFailure {
    stopped_by_peer,    // write side: the peer sent STOP_SENDING with `code`
    reset_by_peer,      // read side: the peer reset the stream with `code`
    connection_lost,    // the connection is gone, for whatever reason
    closed_stream,      // this side already closed the stream for this direction
    unordered_read,     // an ordered read after an unordered one
    zero_rtt_rejected,  // early data was rejected
};

struct StreamError {
    StreamFailure kind = StreamFailure::connection_lost;
    std::uint64_t code = 0;  // application error code for stopped_by_peer / reset_by_peer
};

class SendStream {
public:
    virtual ~SendStream() = default;
    // Writes every byte in order, waiting for flow-control credit as needed. Completes when the
    // transport has accepted the last byte (not when the peer has it).
    virtual asio::awaitable<base::Status<StreamError>> write_all(std::span<const std::uint8_t> bytes) = 0;
};

class RecvStream {
public:
    virtual ~RecvStream() = default;
    // Reads at least one byte into `buffer` (which is never empty), waiting for data. Returns 0
    // when the peer finished the stream and every byte has been read.
    virtual asio::awaitable<base::Result<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace ryn::net::stream
