#pragma once
// The bounded channel (capacity 2) that carries encoded chunks from the capture thread to one
// subscriber. The capture thread never waits on it: a full channel drops the chunk for that
// subscriber only. Dropping the sender ends the stream; dropping the receiver closes the channel.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "media/source/encoded_chunk.hpp"

namespace ryn::media::source {

namespace detail {
struct ChunkChannelState;
}

enum class SendOutcome {
    sent,
    full,    // the receiver holds `capacity` chunks already
    closed,  // the receiver is gone
};

// Sending half, owned by the capture loop. Move-only; destroying it ends the subscriber's stream.
class ChunkSender {
public:
    ChunkSender() = default;
    explicit ChunkSender(std::shared_ptr<detail::ChunkChannelState> state);
    ChunkSender(ChunkSender&&) noexcept = default;
    ChunkSender& operator=(ChunkSender&& other) noexcept;
    ChunkSender(const ChunkSender&) = delete;
    ChunkSender& operator=(const ChunkSender&) = delete;
    ~ChunkSender();

    // Never waits.
    SendOutcome try_send(const EncodedChunk& chunk);
    // True when one more chunk fits without waiting (and the receiver is still there).
    bool has_room() const;
    // True when the receiving half is gone.
    bool is_closed() const;
    // Ends the stream now (the same as destroying the sender).
    void close();

private:
    std::shared_ptr<detail::ChunkChannelState> state_;
};

// Receiving half, owned by one subscriber (a host session). Move-only; destroying it closes the
// channel, which the capture loop notices and drops the subscriber.
class ChunkReceiver {
public:
    ChunkReceiver() = default;
    explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state);
    ChunkReceiver(ChunkReceiver&&) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver();

    // The next queued chunk, or nothing when none is queued (see ended()).
    std::optional<EncodedChunk> try_receive();
    // True when the sender is gone and every queued chunk has been taken: no chunk will follow.
    bool ended() const;
    // Number of chunks waiting.
    std::size_t queued() const;
    // Blocks the calling thread for at most `timeout`. Nothing: timed out or the stream ended.
    std::optional<EncodedChunk> receive_for(std::chrono::nanoseconds timeout);
    // For coroutine callers: completes with the next chunk, or nothing when the stream ended.
    // Runs on the caller's executor; cancellable through the usual cancellation slot.
    asio::awaitable<std::optional<EncodedChunk>> async_receive();
    // Called from the sending thread after each delivered chunk and when the stream ends; also
    // once at once when a chunk or the end is already there. Pass nullptr to remove it. The
    // callback must not block and must not call back into this receiver.
    void set_notifier(std::function<void()> notifier);

private:
    std::shared_ptr<detail::ChunkChannelState> state_;
};

// A new channel; the capacity of subscriber channels is 2.
std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity = 2);

}  // namespace ryn::media::source
