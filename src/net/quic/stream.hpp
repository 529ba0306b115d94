#pragma once
// The two halves of a QUIC stream. They implement the session code's byte-stream halves, so the
// frame readers and writers run on them unchanged, and add what only QUIC has: finish, reset and
// stop with application codes, waiting for acknowledgement, and send priorities.
//
// Halves are move-only handles. They may be used from any coroutine; work is carried out on the
// endpoint's strand. One writer per send half and one reader per receive half at a time.
// Dropping a send half that was neither finished nor reset finishes it; dropping a receive half
// before its end stops it with code 0, which the peer's next write sees.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "net/stream/byte_stream.hpp"

namespace ryn::net::quic {

class Connection;
namespace detail {
struct StreamCore;
}

using stream::StreamError;
using stream::StreamFailure;

class SendStream final : public stream::SendStream {
public:
    SendStream() = default;
    SendStream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<Connection> conn);
    ~SendStream() override;
    SendStream(SendStream&&) noexcept = default;
    bool valid() const { return core_ != nullptr; }
    SendStream& operator=(SendStream&&) noexcept;
    SendStream(const SendStream&) = delete;
    SendStream& operator=(const SendStream&) = delete;

    // Copies every byte into the stream's send buffer, waiting while the connection's send window
    // (unacknowledged data of all streams, and data of reset or stopped streams that the peer has
    // not closed yet) is full. Completes when the last byte is buffered.
    // After the peer's STOP_SENDING it fails with `stopped_by_peer` and the peer's code; the code
    // is 0 when this stream's receiving direction is still open (the QUIC library reveals the
    // code only once the whole stream has closed).
    asio::awaitable<base::Status<StreamError>> write_all(std::span<const std::uint8_t> bytes) override;

    // Ends the stream cleanly after the data already written. A second finish or a finish after
    // a reset fails with `closed_stream`.
    base::Status<StreamError> finish();
    // Abandons the stream: unsent data is dropped and the peer's reader sees `code`.
    base::Status<StreamError> reset(std::uint64_t code);
    // Waits until the peer has acknowledged every byte written (call after finish), or the peer
    // stopped the stream (`stopped_by_peer`), or the connection is gone (`connection_lost`).
    asio::awaitable<base::Status<StreamError>> wait_acknowledged();

    // Strict send priority: data of a higher value always goes out first; equal values share
    // the link in turn. Default 0 (control 2, video 1, files 0).
    void set_priority(int priority);
    std::int64_t id() const;

private:
    std::shared_ptr<detail::StreamCore> core_;
    std::shared_ptr<Connection> conn_;  // keeps the connection open while the half is in use
};

class RecvStream final : public stream::RecvStream {
public:
    RecvStream() = default;
    RecvStream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<Connection> conn);
    ~RecvStream() override;
    RecvStream(RecvStream&&) noexcept = default;
    bool valid() const { return core_ != nullptr; }
    RecvStream& operator=(RecvStream&&) noexcept;
    RecvStream(const RecvStream&) = delete;
    RecvStream& operator=(const RecvStream&) = delete;

    // Reads at least one byte; 0 means the peer finished and everything was read. Fails with
    // `reset_by_peer` (and the peer's code) once the buffered data before the reset is read,
    // `closed_stream` after stop(), `connection_lost` when the connection is gone.
    asio::awaitable<base::Result<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) override;

    // Tells the peer to stop sending with `code`; data not yet read is discarded.
    base::Status<StreamError> stop(std::uint64_t code);
    std::int64_t id() const;

private:
    std::shared_ptr<detail::StreamCore> core_;
    std::shared_ptr<Connection> conn_;  // keeps the connection open while the half is in use
};

// Both halves of a bidirectional stream, as opened or accepted.
struct BiStream {
    SendStream send;
    RecvStream recv;
};

}  // namespace ryn::net::quic
