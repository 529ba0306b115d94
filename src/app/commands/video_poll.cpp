/*
 * Waits for queued video frames, takes a batch and packs it into one binary reply. The poll lock
 * covers the wait and the take together, so polls of one receiver run one after another. An empty
 * batch becomes an empty reply.
 */
#include "app/commands/video_poll.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/await_tuple.hpp"

namespace ryn::app::commands {

namespace {

// Clears the wake-up however the wait ends, so the queue never calls into a finished poll.
struct WakeRegistration {
    viewer::session::VideoFrameReceiver& rx;
    ~WakeRegistration() { rx.set_wake(nullptr); }
};

}  // namespace

asio::awaitable<std::vector<viewer::session::ReceivedVideoFrame>> poll_video_frames(viewer::session::VideoFrameReceiver& rx,
                                                                           std::chrono::nanoseconds wait) {
    using namespace asio::experimental::awaitable_operators;
    using base::kTuple;
    auto guard = co_await rx.poll_lock().lock();
    if (rx.size() == 0 && !rx.producer_closed()) {
        auto ex = co_await asio::this_coro::executor;
        using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
        // The buffer of 1 keeps a wake-up sent before async_receive starts; without it try_send
        // would find no receiver and the signal would be lost.
        auto signal = std::make_shared<Signal>(ex, 1);
        rx.set_wake([signal] { signal->try_send(asio::error_code{}, true); });
        WakeRegistration registration{rx};
        // Checked again now that the wake-up is set: a frame queued between the first check and
        // set_wake called nothing, and the poll would sleep on beside it.
        if (rx.size() == 0 && !rx.producer_closed()) {
            asio::steady_timer timer(ex, wait);
            auto woken = signal->async_receive(kTuple);
            auto timed_out = timer.async_wait(kTuple);
            co_await (std::move(woken) || std::move(timed_out));
        }
    }
    auto frames = rx.take_up_to(kMaxFramesPerPoll);
    trim_video_batch(frames);
    co_return frames;
}

void trim_video_batch(std::vector<viewer::session::ReceivedVideoFrame>& frames) {
    if (frames.size() < 8) return;
    // Walks back from the newest frame. With 10 frames and key frames at 0 and 6, it stops at 6,
    // erases 0 to 5 and leaves 4; with no key frame nothing is erased.
    for (std::size_t i = frames.size(); i-- > 0;) {
        if (frames[i].key_frame) {
            frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

std::vector<std::uint8_t> encode_video_poll_reply(const std::vector<viewer::session::ReceivedVideoFrame>& frames) {
    std::size_t total = 0;
    for (const auto& f : frames)
        if (f.data && !f.data->empty()) total += 5 + f.data->size();
    std::vector<std::uint8_t> out;
    if (total == 0) return out;
    out.reserve(total + 1);
    out.push_back(0xB2);
    for (const auto& f : frames) {
        if (!f.data || f.data->empty()) continue;
        const auto len = static_cast<std::uint32_t>(f.data->size());
        out.push_back(f.key_frame ? 1 : 0);
        // Lowest byte first: a length of 300 goes out as 44, 1, 0, 0.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
        out.insert(out.end(), f.data->begin(), f.data->end());
    }
    return out;
}

}  // namespace ryn::app::commands
