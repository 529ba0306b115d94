/*
 * Takes the host's video streams one at a time and offers their frames to the bounded queue. Two
 * coroutines serve each stream: one reads records, the other sends a key-frame request that the
 * rate limit held back, and the end of the first cancels the second. Once a full queue has refused
 * a delta frame, the stream's later delta frames are dropped until a key frame is queued, because
 * they build on the lost one. The time of the last request is kept across streams, so a new stream
 * does not reset the limit.
 */
#include "viewer/session/video_reader.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <mutex>

#include "base/await_tuple.hpp"
#include "net/framing/framing.hpp"
#include "net/quic/stream.hpp"
#include "wire/video_record.hpp"

namespace ryn::viewer::session {

namespace {

using namespace std::chrono_literals;
using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// What the stream's reader and the retry of its held-back key-frame request share; the two may
// run on different threads of the executor.
struct KeyframeWait {
    KeyframeWait(const CommandSender& c, std::optional<std::chrono::steady_clock::time_point>& last, const base::NowFn& now,
                 asio::any_io_executor ex)
        : commands(c), last_request(last), clock(now), wake(std::move(ex), 1) {}

    // These are references, so the sender, the request time and the clock must outlive both
    // coroutines.
    const CommandSender& commands;
    std::optional<std::chrono::steady_clock::time_point>& last_request;
    const base::NowFn& clock;
    // Holds one signal, so a wake sent while the retry is busy is not lost. Further ones can be
    // dropped because the state is in owed, and a stale one only causes another look at it.
    Wake wake;
    std::mutex mutex;
    bool owed = false;  // a request was held back while the reader waits for a key frame

    // A frame was dropped while the reader waits for a key frame.
    void ask() {
        bool held_back = false;
        {
            std::lock_guard lock(mutex);
            // True when the request was not sent. The lock also covers last_request, which the
            // retry reads and updates.
            held_back = owed = !request_keyframe_throttled(commands, last_request, base::read_clock(clock));
        }
        if (held_back) wake.try_send(asio::error_code{}, 0);
    }
    void key_frame_arrived() {
        // A retry already sleeping is not woken; it finds nothing owed when its sleep ends.
        std::lock_guard lock(mutex);
        owed = false;
    }
};

// Sends the request held back once its limit allows it. Runs until cancelled.
asio::awaitable<void> retry_held_back_request(KeyframeWait& w, base::TaskClock& timer) {
    using base::kTuple;
    for (;;) {
        std::optional<base::Duration> wait;
        {
            // Only the decision is made under the lock. It is released before any co_await, since
            // the coroutine may resume on another thread and the reader must not be blocked
            // meanwhile.
            std::lock_guard lock(w.mutex);
            if (w.owed) {
                const auto now = base::read_clock(w.clock);
                // No earlier request counts as a full second, which allows sending at once and
                // keeps the next test from reading an empty last_request.
                const auto since = w.last_request ? base::age_of(*w.last_request, now) : base::Duration(1s);
                // With the last request at 10.0 s and now at 10.3 s, the wait is 0.7 s. A clock
                // reading before the last request skips this wait and leaves the decision to the
                // throttled call.
                if (since < 1s && *w.last_request <= now) {
                    wait = base::Duration(1s) - since;
                } else if (request_keyframe_throttled(w.commands, w.last_request, now)) {
                    w.owed = false;
                } else {
                    wait = 1s;  // the command queue is full: tried again a second later
                }
            }
        }
        if (wait) {
            co_await timer.sleep_for(*wait);
            // A clock's sleep ends quietly when cancelled; the stream's end must still end the loop.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        } else {
            auto [ec, unused] = co_await w.wake.async_receive(kTuple);
            (void)unused;
            if (ec) co_return;
        }
    }
}

// Gives false only when the queue's consumer is gone; any other end of the stream gives true, and
// the caller goes on to the next one.
asio::awaitable<bool> read_records(net::stream::RecvStream& stream, ViewerVideoCounters& counters, VideoFrameQueue& queue,
                                   KeyframeWait& keys) {
    bool awaiting_key = false;
    for (;;) {
        wire::VideoRecordHeaderBytes bytes{};
        if (!co_await net::framing::read_exact_frame_bytes(stream, bytes)) co_return true;
        const auto header = wire::read_video_record_header(bytes);
        // Without a valid header the payload length is unknown, so the next record cannot be found
        // and the stream is given up.
        if (!header) co_return true;
        const std::uint32_t length = header->payload_length;
        const bool key = header->key_frame;
        auto payload = co_await net::framing::read_frame_payload(stream, length);
        if (!payload) co_return true;
        // Counts frames that are dropped later too; the byte count covers payloads without their
        // headers.
        counters.frames_received.fetch_add(1, std::memory_order_relaxed);
        note_first(counters.first_record_ms);
        counters.bytes_received.fetch_add(length, std::memory_order_relaxed);
        // Applies even when the queue has room again: after a refused delta frame, free places do
        // not make the following deltas decodable.
        if (awaiting_key && !key) {
            counters.frames_dropped.fetch_add(1, std::memory_order_relaxed);
            keys.ask();
            continue;
        }
        auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload));
        std::size_t displaced = 0;
        const auto offer = queue.try_push(ReceivedVideoFrame{std::move(data), key}, &displaced);
        // A key frame that meets 32 waiting frames replaces them and adds 32 here; otherwise this
        // adds 0.
        counters.frames_dropped.fetch_add(displaced, std::memory_order_relaxed);
        switch (offer) {
            case VideoFrameQueue::Offer::consumer_gone: co_return false;
            case VideoFrameQueue::Offer::full:
                counters.frames_dropped.fetch_add(1, std::memory_order_relaxed);
                awaiting_key = true;
                keys.ask();
                break;
            case VideoFrameQueue::Offer::queued:
                // Either a key frame or a delta frame with no loss before it in this stream, so no
                // request is needed any more.
                awaiting_key = false;
                keys.key_frame_arrived();
                break;
        }
    }
}

}  // namespace

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Zero means unset. The load spares later calls the clock read, and the exchange lets just one of
// several racing callers store its time and get true.
bool note_first(std::atomic<std::int64_t>& slot) {
    if (slot.load(std::memory_order_relaxed) != 0) return false;
    std::int64_t unset = 0;
    return slot.compare_exchange_strong(unset, wall_clock_ms());
}

asio::awaitable<bool> read_video_stream(net::stream::RecvStream& stream, const CommandSender& commands,
                                        ViewerVideoCounters& counters, VideoFrameQueue& queue,
                                        std::optional<std::chrono::steady_clock::time_point>& last_request,
                                        const base::NowFn& clock, base::TaskClock& timer) {
    using namespace asio::experimental::awaitable_operators;
    KeyframeWait keys(commands, last_request, clock, co_await asio::this_coro::executor);
    // The retry never ends on its own: the stream's end ends both.
    auto r = co_await (read_records(stream, counters, queue, keys) || retry_held_back_request(keys, timer));
    co_return r.index() == 0 ? std::get<0>(r) : true;
}

asio::awaitable<void> read_video_frames(CommandSender commands, net::quic::ConnectionPtr connection,
                                        std::shared_ptr<ViewerVideoCounters> counters,
                                        std::shared_ptr<VideoFrameQueue> queue, base::NowFn clock,
                                        std::shared_ptr<base::TaskClock> timer) {
    if (!timer) timer = base::real_task_clock();
    // However the reader ends, a poll waiting for the next frame stops waiting.
    struct ProducerEnd {
        VideoFrameQueue& q;
        ~ProducerEnd() { q.close_producer(); }
    } end{*queue};
    // Declared outside the loop so that the request limit spans streams.
    std::optional<std::chrono::steady_clock::time_point> last_request;
    for (;;) {
        auto next = co_await connection->accept_uni();
        if (!next) co_return;
        net::quic::RecvStream s = std::move(*next);
        if (!co_await read_video_stream(s, commands, *counters, *queue, last_request, clock, *timer)) co_return;
    }
}

}  // namespace ryn::viewer::session
