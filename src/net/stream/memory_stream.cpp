/*
 * Carries bytes from a writing coroutine to a reading one through a shared deque. write_all
 * appends while there is room and read_some takes from the front; each loops, checking for
 * failures before it touches data, and parks in wait() when it can't go on. Whatever could let a
 * waiter proceed is followed by notify(), which wakes both sides to check again. There is no lock,
 * so both halves must run on one single-threaded executor.
 */
#include "net/stream/memory_stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <optional>

namespace ryn::net::stream {

struct MemoryPipeState {
    explicit MemoryPipeState(asio::any_io_executor ex, MemoryPipeOptions o)
        : options(o), wake(ex, asio::steady_timer::time_point::max()) {}

    MemoryPipeOptions options;
    std::deque<std::uint8_t> data;
    std::deque<std::size_t> splits;
    std::vector<std::size_t> requests;
    std::size_t written = 0;
    bool finished = false;
    std::optional<std::uint64_t> reset_code;
    std::optional<std::uint64_t> stop_code;
    bool lost = false;
    std::optional<StreamError> injected;
    // Waiters park on this timer; any change cancels it so they look again.
    asio::steady_timer wake;

    // Cancelling reaches only waits already begun. No wake-up is lost, because the loops check the
    // state and start waiting without suspending in between.
    void notify() { wake.cancel(); }

    // The expiry stays at "never": re-arming it would cancel the other half's wait as well.
    asio::awaitable<void> wait() {
        // A cancelled wait completes with an error, which would be thrown into the caller if it
        // weren't redirected here and dropped.
        std::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
};

// This sets finished after a reset too, but read_some looks at reset_code first, so the reader
// still gets reset_by_peer.
MemorySendStream::~MemorySendStream() {
    // A sender dropped without finishing finishes the stream implicitly, as QUIC stacks do.
    state_->finished = true;
    state_->notify();
}

asio::awaitable<base::Status<StreamError>> MemorySendStream::write_all(std::span<const std::uint8_t> bytes) {
    auto& s = *state_;
    std::size_t done = 0;
    for (;;) {
        if (s.lost) co_return base::Err{StreamError{StreamFailure::connection_lost, 0}};
        if (s.injected) co_return base::Err{*s.injected};
        if (s.stop_code) co_return base::Err{StreamError{StreamFailure::stopped_by_peer, *s.stop_code}};
        if (s.finished || s.reset_code) co_return base::Err{StreamError{StreamFailure::closed_stream, 0}};
        if (done == bytes.size()) co_return base::ok;
        // With a capacity of 4, a write of 6 bytes stores 4 and waits. Once the reader takes 3,
        // room is 3 and the last 2 go in.
        const std::size_t room = s.options.capacity > s.data.size() ? s.options.capacity - s.data.size() : 0;
        const std::size_t n = std::min(room, bytes.size() - done);
        if (n > 0) {
            s.data.insert(s.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                          bytes.begin() + static_cast<std::ptrdiff_t>(done + n));
            done += n;
            s.written += n;
            s.notify();
            continue;
        }
        co_await s.wait();
    }
}

void MemorySendStream::finish() {
    state_->finished = true;
    state_->notify();
}

void MemorySendStream::reset(std::uint64_t code) {
    // A reset after finish() does nothing, so the reader still gets the buffered bytes. Otherwise
    // they are discarded, though bytes_written() goes on counting them.
    if (state_->finished) return;
    state_->reset_code = code;
    state_->data.clear();
    state_->notify();
}

std::size_t MemorySendStream::bytes_written() const { return state_->written; }

MemoryRecvStream::~MemoryRecvStream() {
    // A code given earlier to stop() is kept.
    if (!state_->stop_code) state_->stop_code = 0;
    state_->notify();
}

asio::awaitable<base::Result<std::size_t, StreamError>> MemoryRecvStream::read_some(std::span<std::uint8_t> buffer) {
    auto& s = *state_;
    // Recorded once per call, ahead of the checks, so calls that fail or wait are listed too.
    s.requests.push_back(buffer.size());
    for (;;) {
        if (s.lost) co_return base::Err{StreamError{StreamFailure::connection_lost, 0}};
        if (s.injected) co_return base::Err{*s.injected};
        if (s.reset_code) co_return base::Err{StreamError{StreamFailure::reset_by_peer, *s.reset_code}};
        if (s.stop_code) co_return base::Err{StreamError{StreamFailure::closed_stream, 0}};
        if (!s.data.empty()) {
            std::size_t n = std::min({buffer.size(), s.data.size(), s.options.max_read_chunk});
            if (!s.splits.empty()) {
                // A size of 0 counts as 1, since returning 0 would mean the end of the stream.
                // With sizes 3 and 0, ten bytes buffered and a buffer of 8, the reads return 3, 1
                // and 6.
                n = std::min(n, std::max<std::size_t>(s.splits.front(), 1));
                s.splits.pop_front();
            }
            std::copy_n(s.data.begin(), n, buffer.begin());
            s.data.erase(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(n));
            s.notify();
            co_return n;
        }
        // Checked only once the buffer is empty, so bytes written before the finish are delivered
        // first.
        if (s.finished) co_return std::size_t{0};
        co_await s.wait();
    }
}

void MemoryRecvStream::stop(std::uint64_t code) {
    state_->stop_code = code;
    state_->notify();
}

void MemoryRecvStream::split_reads(std::vector<std::size_t> sizes) {
    // Replaces any sizes left from an earlier call.
    state_->splits.assign(sizes.begin(), sizes.end());
}

const std::vector<std::size_t>& MemoryRecvStream::read_requests() const { return state_->requests; }

std::size_t MemoryRecvStream::buffered() const { return state_->data.size(); }

MemoryPipe make_memory_pipe(asio::any_io_executor executor, MemoryPipeOptions options) {
    auto state = std::make_shared<MemoryPipeState>(executor, options);
    return MemoryPipe{std::make_unique<MemorySendStream>(state), std::make_unique<MemoryRecvStream>(state), state};
}

void lose_connection(MemoryPipeState& state) {
    state.lost = true;
    state.notify();
}

void inject_failure(MemoryPipeState& state, StreamError error) {
    state.injected = error;
    state.notify();
}

// The two directions share no state: losing or failing one leaves the other working, so a test
// that drops the whole connection must do it to both.
MemoryDuplex make_memory_duplex(asio::any_io_executor executor, MemoryPipeOptions options) {
    return MemoryDuplex{make_memory_pipe(executor, options), make_memory_pipe(executor, options)};
}

}  // namespace ryn::net::stream
