/*
 * Carries encoded frames from the capture to one QUIC stream at a time. Each round of the outer
 * loop subscribes, announces the stream on the control channel, opens it, and then repeats drain
 * wait, receive, drop check, write and stall check for each frame. A failed write or an ended
 * subscription closes the round, which pauses and starts over with fresh video info. Wait time and
 * dropped frames go into the shared counters, which adapt_video_bitrate reads and clears.
 */
#include "host/session/video_sender.hpp"

#include "base/saturating_sub.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace ryn::host::session {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::uint64_t kUnsentLimit = 65536;
constexpr base::Duration kDrainLimit = 500ms;
constexpr base::Duration kDrainPoll = 2ms;
constexpr base::Duration kWriteWindow = 1s;
// Half of kWriteWindow: writes that block for 500 ms in total within one window count as a stall.
constexpr base::Duration kBlockLimit = 500ms;
constexpr base::Duration kStallDeadline = 3s;
constexpr base::Duration kStallTick = 100ms;
constexpr std::uint64_t kProgressBytes = 600;
constexpr base::Duration kKeyFrameThrottle = 1s;
constexpr base::Duration kLongLived = 10s;

// An unsigned sum that wrapped is smaller than either operand, which is how the overflow shows.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
}  // namespace

// False can come after the header or part of the payload has gone out. The record is then
// incomplete, so the caller must end the stream and not write another record to it.
asio::awaitable<bool> write_video_record(VideoStreamOut& out, std::span<const std::uint8_t> payload, bool key_frame) {
    const auto header = wire::write_video_record_header(payload.size(), key_frame);
    if (!header) co_return false;
    if (!co_await out.write_all(*header)) co_return false;
    if (payload.empty()) co_return true;
    co_return co_await out.write_all(payload);
}

asio::awaitable<void> send_video_stream(VideoSenderDeps d, media::source::VideoInfo info) {
    auto& clock = *d.clock;
    std::uint32_t restarts = 0;
    for (;;) {
        // Subscribed first: the capture starts on its first picture while the stream is announced
        // and opened.
        auto sub = d.video->subscribe();
        if (!co_await d.control->video_start(info)) co_return;
        auto out = co_await d.link->open_uni();
        // The viewer has already been told of a stream, so the announcement is taken back before
        // leaving.
        if (!out) {
            co_await d.control->video_stop();
            co_return;
        }
        // run_session gives the control stream 2; the two values belong together.
        out->set_priority(1);
        const base::Instant stream_start = clock.now();

        bool awaiting_key = false;
        std::optional<base::Instant> last_request;
        base::Instant window_start = clock.now();
        base::Duration block_total{0};
        std::uint64_t written = 0;
        // bytes_sent counts for the whole link, so the total at the start of this stream is
        // subtracted later.
        std::uint64_t baseline = d.link->figures().bytes_sent;

        auto request_key_throttled = [&] {
            const base::Instant now = clock.now();
            // Frames skipped while awaiting_key is set all come through here, so a lost request is
            // repeated, but at most once a second.
            if (!last_request || base::age_of(*last_request, now) >= kKeyFrameThrottle) {
                last_request = now;
                d.video->request_key_frame();
            }
        };

        bool subscription_open = true;
        while (subscription_open) {
            // Drain wait: keep at most 64 KiB unsent before taking the next frame.
            const base::Instant drain_start = clock.now();
            // With 200000 bytes written and 120000 sent since the baseline, 80000 are unsent and
            // the loop waits. The sent figure may exceed written, and the saturating subtraction
            // then gives 0.
            auto unsent = [&] { return base::saturating_sub(written, base::saturating_sub(d.link->figures().bytes_sent, baseline)); };
            while (base::age_of(drain_start, clock.now()) < kDrainLimit && unsent() > kUnsentLimit)
                co_await clock.sleep_for(kDrainPoll);
            const base::Duration waited = base::age_of(drain_start, clock.now());
            // Shorter times are just the cost of the check itself, not a wait, and would inflate
            // the wait share.
            if (waited >= kDrainPoll)
                d.counters->wait_us.fetch_add(
                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));

            auto chunk = co_await sub.async_receive();
            if (!chunk) break;

            const bool oversized = chunk->size() > wire::kVideoMaxPayload;
            // Later frames build on the one that was dropped, so after an oversized frame
            // everything up to the next key frame that fits is dropped too.
            if (oversized || (!chunk->key_frame && awaiting_key)) {
                d.counters->dropped_frames.fetch_add(1);
                if (oversized) awaiting_key = true;
                request_key_throttled();
                continue;
            }
            if (chunk->key_frame) awaiting_key = false;

            const base::Instant write_start = clock.now();
            if (!co_await write_video_record(*out, chunk->bytes(), chunk->key_frame)) break;
            // 0 means no record yet, so the time is stored once and raised to at least 1.
            if (d.counters->first_record_ns.load() == 0)
                d.counters->first_record_ns.store(std::max<std::int64_t>(
                    1, std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count()));
            written = sat_add(written, chunk->size() + wire::kVideoRecordHeaderSize);

            const base::Instant now = clock.now();
            const base::Duration w = base::age_of(write_start, now);
            // A new window reaches back over the write just made, by at most 1 s, so that its time
            // is counted in the new window.
            if (base::age_of(window_start, now) > kWriteWindow) {
                const base::Duration back = std::min(w, kWriteWindow);
                window_start = now - std::chrono::duration_cast<base::Instant::duration>(back);
                block_total = base::Duration::zero();
            }
            // Writes of 200, 200 and 150 ms in one window add up to 550 ms and start the stall
            // wait; a single write of 500 ms does so too.
            block_total += w;
            if (block_total < kBlockLimit) continue;

            // Stall wait: the link stopped taking data. Discard what arrives until it moves again
            // (two quiet ticks) or 3 s have passed, then resynchronise on a key frame.
            const base::Instant deadline = base::plus(clock.now(), kStallDeadline);
            base::Instant next_tick = base::plus(clock.now(), kStallTick);
            std::uint64_t progress_base = d.link->figures().bytes_sent;
            std::uint32_t quiet = 0;
            for (;;) {
                // Whichever finishes first wins. A received frame is discarded here and leaves
                // next_tick as it is, so steady frames cannot put off the tick.
                auto r = co_await (clock.sleep_until(next_tick) || sub.async_receive());
                if (r.index() == 0) {
                    const base::Instant tick = next_tick;
                    const std::uint64_t total = d.link->figures().bytes_sent;
                    // A tick in which at most 600 bytes left the link is quiet; a busier one
                    // restarts the count.
                    if (base::saturating_sub(total, progress_base) > kProgressBytes) quiet = 0;
                    else ++quiet;
                    progress_base = total;
                    if (quiet >= 2 || tick >= deadline) break;
                    next_tick = base::plus(tick, kStallTick);
                    if (next_tick < clock.now()) next_tick = base::plus(clock.now(), kStallTick);
                } else if (!std::get<1>(r)) {
                    subscription_open = false;
                    break;
                }
            }
            if (!subscription_open) break;
            awaiting_key = true;
            // This request skips the throttle but sets its time, so the next frames dropped do not
            // ask again at once.
            last_request = clock.now();
            d.video->request_key_frame();
            window_start = clock.now();
            block_total = base::Duration::zero();
            // The unsent count starts afresh from the link's present total, otherwise the old
            // backlog would hold up the key frame.
            written = 0;
            baseline = d.link->figures().bytes_sent;
        }

        // Gives up the subscription before the pause below, so it is not held open while nobody
        // reads from it.
        sub = media::source::ChunkReceiver();
        out->finish();
        out.reset();
        if (d.link->is_closed()) co_return;
        if (!co_await d.control->video_stop()) co_return;

        // Streams that end within 10 s are followed by pauses of 1 s, 1 s and then 5 s each; one
        // that lasted longer resets the count.
        if (base::age_of(stream_start, clock.now()) < kLongLived) {
            if (restarts < UINT32_MAX) ++restarts;
            co_await clock.sleep_for(restarts >= 3 ? base::Duration(5s) : base::Duration(1s));
        } else {
            restarts = 0;
            co_await clock.sleep_for(1s);
        }
        // The source may have changed during the round, and the next video_start must announce its
        // present state.
        info = d.video->video_info();
    }
}

}  // namespace ryn::host::session
