#include "host/session/video_sender.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace ryn::host {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::uint64_t kUnsentLimit = 65536;
constexpr Duration kDrainLimit = 500ms;
constexpr Duration kDrainPoll = 2ms;
constexpr Duration kWriteWindow = 1s;
constexpr Duration kBlockLimit = 500ms;
constexpr Duration kStallDeadline = 3s;
constexpr Duration kStallTick = 100ms;
constexpr std::uint64_t kProgressBytes = 600;
constexpr Duration kKeyFrameThrottle = 1s;
constexpr Duration kLongLived = 10s;

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
Instant plus(Instant t, Duration d) { return t + std::chrono::duration_cast<Instant::duration>(d); }
}  // namespace

asio::awaitable<bool> write_video_record(VideoStreamOut& out, std::span<const std::uint8_t> payload, bool key_frame) {
    const auto header = protocol::write_video_record_header(payload.size(), key_frame);
    if (!header) co_return false;
    if (!co_await out.write_all(*header)) co_return false;
    if (payload.empty()) co_return true;
    co_return co_await out.write_all(payload);
}

asio::awaitable<void> send_video_stream(VideoSenderDeps d, capture::VideoInfo info) {
    auto& clock = *d.clock;
    std::uint32_t restarts = 0;
    for (;;) {
        // Subscribed first: the capture starts on its first picture while the stream is announced
        // and opened.
        auto sub = d.video->subscribe();
        if (!co_await d.control->video_start(info)) co_return;
        auto out = co_await d.link->open_uni();
        if (!out) {
            co_await d.control->video_stop();
            co_return;
        }
        out->set_priority(1);
        const Instant stream_start = clock.now();

        bool awaiting_key = false;
        std::optional<Instant> last_request;
        Instant window_start = clock.now();
        Duration block_total{0};
        std::uint64_t written = 0;
        std::uint64_t baseline = d.link->figures().bytes_sent;

        auto request_key_throttled = [&] {
            const Instant now = clock.now();
            if (!last_request || age_of(*last_request, now) >= kKeyFrameThrottle) {
                last_request = now;
                d.video->request_key_frame();
            }
        };

        bool subscription_open = true;
        while (subscription_open) {
            // Drain wait: keep at most 64 KiB unsent before taking the next frame.
            const Instant drain_start = clock.now();
            auto unsent = [&] { return sat_sub(written, sat_sub(d.link->figures().bytes_sent, baseline)); };
            while (age_of(drain_start, clock.now()) < kDrainLimit && unsent() > kUnsentLimit)
                co_await clock.sleep_for(kDrainPoll);
            const Duration waited = age_of(drain_start, clock.now());
            if (waited >= kDrainPoll)
                d.counters->wait_us.fetch_add(
                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));

            auto chunk = co_await sub.async_receive();
            if (!chunk) break;

            const bool oversized = chunk->size() > protocol::kVideoMaxPayload;
            if (oversized || (!chunk->key_frame && awaiting_key)) {
                d.counters->dropped_frames.fetch_add(1);
                if (oversized) awaiting_key = true;
                request_key_throttled();
                continue;
            }
            if (chunk->key_frame) awaiting_key = false;

            const Instant write_start = clock.now();
            if (!co_await write_video_record(*out, chunk->bytes(), chunk->key_frame)) break;
            if (d.counters->first_record_ns.load() == 0)
                d.counters->first_record_ns.store(std::max<std::int64_t>(
                    1, std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count()));
            written = sat_add(written, chunk->size() + protocol::kVideoRecordHeaderSize);

            const Instant now = clock.now();
            const Duration w = age_of(write_start, now);
            if (age_of(window_start, now) > kWriteWindow) {
                const Duration back = std::min(w, kWriteWindow);
                window_start = now - std::chrono::duration_cast<Instant::duration>(back);
                block_total = Duration::zero();
            }
            block_total += w;
            if (block_total < kBlockLimit) continue;

            // Stall wait: the link stopped taking data. Discard what arrives until it moves again
            // (two quiet ticks) or 3 s have passed, then resynchronise on a key frame.
            const Instant deadline = plus(clock.now(), kStallDeadline);
            Instant next_tick = plus(clock.now(), kStallTick);
            std::uint64_t progress_base = d.link->figures().bytes_sent;
            std::uint32_t quiet = 0;
            for (;;) {
                auto r = co_await (clock.sleep_until(next_tick) || sub.async_receive());
                if (r.index() == 0) {
                    const Instant tick = next_tick;
                    const std::uint64_t total = d.link->figures().bytes_sent;
                    if (sat_sub(total, progress_base) > kProgressBytes) quiet = 0;
                    else ++quiet;
                    progress_base = total;
                    if (quiet >= 2 || tick >= deadline) break;
                    next_tick = plus(tick, kStallTick);
                    if (next_tick < clock.now()) next_tick = plus(clock.now(), kStallTick);
                } else if (!std::get<1>(r)) {
                    subscription_open = false;
                    break;
                }
            }
            if (!subscription_open) break;
            awaiting_key = true;
            last_request = clock.now();
            d.video->request_key_frame();
            window_start = clock.now();
            block_total = Duration::zero();
            written = 0;
            baseline = d.link->figures().bytes_sent;
        }

        sub = capture::ChunkReceiver();
        out->finish();
        out.reset();
        if (d.link->is_closed()) co_return;
        if (!co_await d.control->video_stop()) co_return;

        if (age_of(stream_start, clock.now()) < kLongLived) {
            if (restarts < UINT32_MAX) ++restarts;
            co_await clock.sleep_for(restarts >= 3 ? Duration(5s) : Duration(1s));
        } else {
            restarts = 0;
            co_await clock.sleep_for(1s);
        }
        info = d.video->video_info();
    }
}

}  // namespace ryn::host
