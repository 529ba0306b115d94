/*
 * Implements a bounded queue whose two halves share one state object under one mutex. A send
 * appends a chunk, wakes blocked receivers and runs the optional notifier; closing the sender does
 * the same after setting its flag, so both reach a waiting reader by the same path. The receiver
 * can poll, block with a timeout or await, and the awaiting form is built on the notifier. Each
 * half marks itself gone in the state, which the other half checks on its next call.
 */
#include "media/source/chunk_channel.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ryn::media::source {

namespace detail {

struct ChunkChannelState {
    // A capacity of 0 becomes 1, since otherwise the queue would count as full at every send.
    explicit ChunkChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<EncodedChunk> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::function<void()> notifier;

    // Runs the notifier outside the lock so that it may take locks of its own.
    void notify(std::unique_lock<std::mutex>& lock) {
        ready.notify_all();
        // Copied under the lock so that replacing the notifier meanwhile cannot disturb the call.
        // A notifier may therefore still run shortly after it was removed.
        auto n = notifier;
        lock.unlock();
        if (n) n();
    }
};

}  // namespace detail

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkChannelState> state) : state_(std::move(state)) {}

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
    if (this != &other) {
        // The old stream is ended first; otherwise its receiver would wait for a sender that no
        // longer exists.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ChunkSender::~ChunkSender() { close(); }

SendOutcome ChunkSender::try_send(const EncodedChunk& chunk) {
    if (!state_) return SendOutcome::closed;
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone || state_->sender_gone) return SendOutcome::closed;
    if (state_->queue.size() >= state_->capacity) return SendOutcome::full;
    state_->queue.push_back(chunk);
    state_->notify(lock);
    return SendOutcome::sent;
}

bool ChunkSender::has_room() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone && !state_->sender_gone && state_->queue.size() < state_->capacity;
}

bool ChunkSender::is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    // Looks at the receiver only, so a live channel stays open here even while its queue is full.
    return state_->receiver_gone;
}

void ChunkSender::close() {
    if (!state_) return;
    // Moving the state out makes a second close a no-op and keeps the state alive until the
    // notifier has returned.
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    state->notify(lock);
}

ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state) : state_(std::move(state)) {}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->queue.clear();
            state_->notifier = nullptr;
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

ChunkReceiver::~ChunkReceiver() {
    if (!state_) return;
    // Declared outside the locked block so that the chunks and the callback are destroyed after
    // the mutex is released.
    std::deque<EncodedChunk> dropped;
    std::function<void()> notifier;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->queue);
        notifier.swap(state_->notifier);
    }
}

std::optional<EncodedChunk> ChunkReceiver::try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    EncodedChunk c = std::move(state_->queue.front());
    state_->queue.pop_front();
    return c;
}

bool ChunkReceiver::ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    // Chunks queued before the sender closed can still be taken: with one left this is false, and
    // it turns true once that one is received.
    return state_->sender_gone && state_->queue.empty();
}

std::size_t ChunkReceiver::queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

std::optional<EncodedChunk> ChunkReceiver::receive_for(std::chrono::nanoseconds timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    // The end of the stream also stops the wait; the queue is checked again afterwards because a
    // time-out and an end both leave it empty.
    state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->sender_gone; });
    if (state_->queue.empty()) return std::nullopt;
    EncodedChunk c = std::move(state_->queue.front());
    state_->queue.pop_front();
    return c;
}

void ChunkReceiver::set_notifier(std::function<void()> notifier) {
    if (!state_) {
        // A receiver without a channel counts as ended, so the notifier runs at once.
        if (notifier) notifier();
        return;
    }
    std::unique_lock lock(state_->mutex);
    state_->notifier = std::move(notifier);
    // Catches a chunk or an end that came before the notifier was installed, for which no later
    // call would follow.
    bool now = state_->notifier && (!state_->queue.empty() || state_->sender_gone);
    auto n = now ? state_->notifier : nullptr;
    lock.unlock();
    if (n) n();
}

asio::awaitable<std::optional<EncodedChunk>> ChunkReceiver::async_receive() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The queue is tried before the end is tested, so remaining chunks are delivered first.
        // Each wake-up only leads back here, and a wake-up without a chunk just waits again.
        if (auto c = try_receive()) co_return c;
        if (ended()) co_return std::nullopt;
        // A one-slot, thread-safe signal: the capture thread posts into it, this coroutine waits.
        using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
        // Shared with the notifier, because a copy running on the sending thread may outlive this
        // pass of the loop.
        auto signal = std::make_shared<Signal>(executor, 1);
        // When the slot is already filled, try_send fails without waiting, so several
        // notifications merge into one wake-up.
        set_notifier([signal] { signal->try_send(asio::error_code{}, 0); });
        // Removes the notifier on every way out of this pass, including an exception thrown by a
        // cancelled wait.
        struct Clear {
            ChunkReceiver* self;
            ~Clear() { self->set_notifier(nullptr); }
        } clear{this};
        co_await signal->async_receive(asio::use_awaitable);
    }
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChunkChannelState>(capacity);
    return {ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace ryn::media::source
