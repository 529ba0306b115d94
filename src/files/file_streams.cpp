/*
 * Opens a stream to the peer by racing the open against a deadline on the caller's clock, and
 * builds on that a one-frame answer that either finishes its stream or resets it.
 */
#include "files/file_streams.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace ryn::files {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<net::quic::BiStream>> open_file_stream(net::quic::Connection& conn, TaskClock& clock) {
    auto open = conn.open_bi();
    auto sleep = clock.sleep_until(clock.now() + kOpenStreamDeadline);
    // The first to complete wins and the other is cancelled; index 1 is the timer, so a late open
    // ends as none, like a failed one.
    auto r = co_await (std::move(open) || std::move(sleep));
    if (r.index() == 1) co_return std::nullopt;
    auto& opened = std::get<0>(r);
    if (!opened) co_return std::nullopt;
    co_return std::move(*opened);
}

asio::awaitable<void> send_header_only_stream(net::quic::ConnectionPtr conn, StreamHeader header, std::shared_ptr<TaskClock> clock) {
    auto stream = co_await open_file_stream(*conn, *clock);
    if (!stream) co_return;
    const Frame frame = std::move(header);
    if (co_await write_stream_frame(stream->send, frame)) {
        (void)stream->send.finish();
    } else {
        (void)stream->send.reset(1);
    }
}

}  // namespace ryn::files
