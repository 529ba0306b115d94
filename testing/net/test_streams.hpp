/*
 * Lets a test play the far end of a connection without a socket: items it queues in a channel come
 * out of the read side, and bytes the code writes gather in a plain vector. Queuing an item does
 * not itself run a waiting reader; run_ready does, on the context the reader runs on. The two
 * halves share no state.
 */
#pragma once
// In-memory halves of a byte stream for driving the viewer's readers and writers in tests.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/io_context.hpp>

#include <cstring>
#include <deque>
#include <vector>

#include "net/stream/byte_stream.hpp"

namespace ryn::testing {

// Runs every ready handler, also after the context ran out of work once.
inline void run_ready(asio::io_context& io) {
    // A context that ran out of work stays stopped, and poll() would then return without running
    // anything.
    io.restart();
    io.poll();
}


// Reads what the test pushes: chunks of bytes, then an end (finish) or a failure.
class ScriptedRecv final : public net::stream::RecvStream {
public:
    struct Item {
        std::vector<std::uint8_t> bytes;
        bool end = false;
        std::optional<net::stream::StreamError> failure;
    };
    explicit ScriptedRecv(asio::any_io_executor ex) : ch_(ex, 1024) {}

    void push(std::vector<std::uint8_t> bytes) { ch_.try_send(asio::error_code{}, Item{std::move(bytes), false, {}}); }
    void finish() { ch_.try_send(asio::error_code{}, Item{{}, true, {}}); }
    void fail(net::stream::StreamFailure kind, std::uint64_t code = 0) {
        ch_.try_send(asio::error_code{}, Item{{}, false, net::stream::StreamError{kind, code}});
    }

    // Bytes left over from one item are served before the next is taken, so a read never joins two
    // pushes: 5 bytes pushed and read with room for 3 give 3, then 2. An empty push just waits on.
    asio::awaitable<base::Result<std::size_t, net::stream::StreamError>> read_some(std::span<std::uint8_t> buffer) override {
        while (pending_.empty()) {
            // End and failure are remembered, so later reads repeat them without touching the
            // channel.
            if (ended_) co_return std::size_t{0};
            if (failure_) co_return base::Err{*failure_};
            auto [ec, item] = co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return base::Err{net::stream::StreamError{net::stream::StreamFailure::connection_lost, 0}};
            pending_.insert(pending_.end(), item.bytes.begin(), item.bytes.end());
            ended_ = item.end;
            failure_ = item.failure;
        }
        std::size_t n = std::min(buffer.size(), pending_.size());
        std::copy_n(pending_.begin(), n, buffer.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }

private:
    asio::experimental::concurrent_channel<void(asio::error_code, Item)> ch_;
    std::deque<std::uint8_t> pending_;
    bool ended_ = false;
    std::optional<net::stream::StreamError> failure_;
};

// Collects what is written; can be told to fail.
class RecordingSend final : public net::stream::SendStream {
public:
    asio::awaitable<base::Status<net::stream::StreamError>> write_all(std::span<const std::uint8_t> bytes) override {
        // Checked before the append, so a failed write leaves nothing in `written`.
        if (failure) co_return base::Err{*failure};
        written.insert(written.end(), bytes.begin(), bytes.end());
        co_return base::ok;
    }
    std::vector<std::uint8_t> written;
    std::optional<net::stream::StreamError> failure;
};

// Big-endian, high byte first: 2000 (0x7D0) gives 00 00 07 D0.
inline std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

}  // namespace ryn::testing
