/*
 * Long-running coroutines that run_session starts next to the video sender. The bitrate loop
 * empties the counters that send_video_stream fills, weighs the waiting time and packet loss of
 * the last tick, steers the source's target bitrate and reports the figures to the viewer. The
 * cursor loop samples on a fixed beat, while the input loop sleeps until its watched state
 * changes. These three return by themselves once a control write fails; the logging loop has no
 * exit of its own and runs until its task is cancelled.
 */
#include "host/session/session_tasks.hpp"

#include "base/log.hpp"
#include "base/saturating_sub.hpp"

namespace ryn::host::session {

using namespace std::chrono_literals;

// Other characters are dropped, not replaced, so "No Device_1" becomes "oevice_". A text without a
// usable character gives an empty token.
std::string clean_reason_token(const std::string& text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || c == '_') {
            out.push_back(c);
            if (out.size() == 32) break;
        }
    }
    return out;
}

asio::awaitable<void> adapt_video_bitrate(std::shared_ptr<media::source::VideoSource> video, std::shared_ptr<SessionLink> link,
                                          std::shared_ptr<ControlWriter> control,
                                          std::shared_ptr<VideoSendCounters> counters,
                                          std::shared_ptr<base::TaskClock> clock) {
    BitrateController controller;
    const base::Instant start = clock->now();
    base::Instant last_tick = start;
    base::Instant last_log = start;
    auto conn = link->figures();
    // The link's figures are running totals, so each tick works on the difference from these two
    // values.
    std::uint64_t snap_sent = conn.packets_sent, snap_lost = conn.packets_lost;
    std::optional<std::pair<media::source::CaptureStats, base::Instant>> snapshot;
    base::Instant next = start;  // the first tick is at once

    for (;;) {
        co_await clock->sleep_until(next);
        const base::Instant now = clock->now();
        next = base::plus(next, 1s);
        // If the tick due at 10 s runs at 12.3 s, next would be 11 s, already past, and becomes
        // 13.3 s. The missed ticks are not made up in a burst.
        if (next <= now) next = base::plus(now, 1s);  // delay after missed ticks

        base::Duration interval = base::age_of(last_tick, now);
        // The first tick comes right after start, so its interval can be close to zero; the floor
        // keeps the division below finite.
        if (interval <= 1ms) interval = 1ms;
        last_tick = now;
        const double interval_us = std::chrono::duration<double, std::micro>(interval).count();
        // Taking and zeroing in one step loses no wait that the sender adds meanwhile. 250000 us
        // waited in a tick of one second gives a share of 0.25.
        const double wait_share = static_cast<double>(counters->wait_us.exchange(0)) / interval_us;

        conn = link->figures();
        const std::uint64_t sent = base::saturating_sub(conn.packets_sent, snap_sent);
        const std::uint64_t lost = base::saturating_sub(conn.packets_lost, snap_lost);
        snap_sent = conn.packets_sent;
        snap_lost = conn.packets_lost;
        const double loss = tick_loss(sent, lost);
        const std::uint64_t dropped = counters->dropped_frames.exchange(0);

        // The controller returns a value just for a tick that changes the target; otherwise the
        // source keeps its present one.
        if (auto change = controller.on_tick(wait_share, loss, video->stats().bitrate)) {
            video->set_target_bitrate(change->target);
            base::log_telemetry(format_bitrate_line(*change, controller.active(), wait_share, loss));
        }

        const auto current = video->stats();
        // Statistics need two readings, so the first tick stores one and sends nothing.
        if (!snapshot) {
            snapshot = {current, now};
            continue;
        }
        const auto figures = compute_video_stats(snapshot->first, current, base::age_of(snapshot->second, now), dropped,
                                                 conn.rtt, sent, lost);
        if (base::age_of(last_log, now) >= 60s) {
            last_log = now;
            base::log_telemetry(format_video_minute_line(figures, current, format_session_summary(conn)));
        }
        if (!co_await control->video_stats(figures)) co_return;
        snapshot = {current, now};
    }
}

asio::awaitable<void> forward_cursor(std::shared_ptr<media::source::VideoSource> video, std::shared_ptr<ControlWriter> control,
                                     std::shared_ptr<base::TaskClock> clock) {
    constexpr base::Duration kPeriod = std::chrono::nanoseconds(8333000);
    CursorForwarder forwarder;
    base::Instant next = clock->now();
    for (;;) {
        co_await clock->sleep_until(next);
        const base::Instant now = clock->now();
        // Steps on from the planned time, not from now, which keeps the beat even. With next at 0
        // ms and now at 20 ms the loop below ends at 24.999 ms.
        next = base::plus(next, kPeriod);
        while (next <= now) next = base::plus(next, kPeriod);  // skip missed ticks
        auto sample = video->sample_cursor();
        const bool excluded = video->cursor_excluded();
        auto messages = forwarder.tick(sample, excluded, now);
        // A tick without messages costs no control write.
        if (!messages.empty() && !co_await control->cursor(messages)) co_return;
    }
}

asio::awaitable<void> forward_input_status(std::shared_ptr<InputStatusWatch> watch,
                                           std::shared_ptr<ControlWriter> control, std::shared_ptr<base::TaskClock> clock) {
    // Equal to a default InputState, so nothing is sent while the watch still holds that state.
    InputState last_sent{true, {}};
    for (;;) {
        auto [value, version] = watch->get_versioned();
        if (value == last_sent) {
            // Waits from the version read together with the value, so a change made since that
            // read also ends the wait.
            if (!co_await watch->changed_since(version)) co_return;
            continue;
        }
        const std::string reason = clean_reason_token(value.reason);
        if (!co_await control->input_status(value.ok, reason)) co_return;
        // Keeps the uncleaned value, because the comparison above is made with what the watch
        // holds.
        last_sent = value;
        // Spaces the messages at least 250 ms apart. Changes within the pause merge, as the next
        // round reads just the latest value.
        co_await clock->sleep_for(250ms);
    }
}

asio::awaitable<void> log_session_periodically(std::shared_ptr<SessionLink> link, std::shared_ptr<base::TaskClock> clock) {
    for (;;) {
        co_await clock->sleep_for(60s);
        base::log_telemetry("oturum: " + format_session_summary(link->figures()));
    }
}

}  // namespace ryn::host::session
