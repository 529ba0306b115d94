/*
 * Runs the background coroutines of one viewer session, each of which turns something the session
 * produces into front-end events, log lines or audit rows. They all follow the session's state:
 * each loop reads the current state first, then waits for either new data or a state change, and
 * winds down once the state is closed. The session-event and statistics tasks share a
 * mutex-guarded slot: one stores the host's latest statistics, the other combines them with local
 * counters on a timer. Two of the forwarders still empty their channel after the close, so late
 * events are not lost.
 */
#include "viewer/session_tasks.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/await_tuple.hpp"
#include "viewer/host_silence.hpp"
#include "viewer/session/control_loop.hpp"
#include "viewer/stats.hpp"
#include "base/gcc_false_alarm.hpp"

namespace ryn::viewer {

namespace {
using base::kTuple;
}

// ---- the connection-closed watcher -------------------------------------------------------------

asio::awaitable<void> watch_viewer_closed(ViewerState& state, std::string peer_text, std::string fingerprint_text,
                                          std::chrono::steady_clock::time_point started,
                                          base::WatchReceiver<session::ViewerSessionState> rx, std::string route_label,
                                          std::uint64_t session_id) {
    std::string reason;
    for (;;) {
        // Reading before waiting matters: a session that was already closed when this task started
        // is noticed here, and the wait below is then only for a change newer than the value just
        // seen.
        auto v = rx.borrow_and_mark();
        if (v.kind == session::ViewerSessionState::Kind::closed) {
            reason = v.text;
            break;
        }
        // A false result means the sender is gone and no further change can come. The value is
        // read one last time, because a close set just before the sender went away carries the
        // real reason; the fixed text serves only when there is none.
        if (!co_await rx.changed()) {
            auto last = rx.borrow_and_mark();
            reason = last.kind == session::ViewerSessionState::Kind::closed ? last.text : "Bağlantı kapandı.";
            break;
        }
    }
    // The connection is taken out of the viewer state by session id and released before the audit
    // row and the event, so whoever reacts to "closed" comes after that step.
    RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")  // g++ 12 takes the destroyed optional's members for unset (GCC bug 80635)
    state.take_connection_of(session_id).reset();
    RYN_GCC_FALSE_ALARM_END
    const auto now = base::read_clock(state.options().clock);
    // Whole seconds, cut rather than rounded, so 59.9 s is recorded as 59. A clock reading at or
    // before the start gives 0, which keeps a negative count from becoming a huge number in the
    // unsigned cast below.
    const auto secs = now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count() : 0;
    state.host().audit_insert(AuditRow{"baglanti_kapandi", "viewer", peer_text, fingerprint_text,
                                     route_label + "süre " + format_duration(static_cast<std::uint64_t>(secs)) +
                                         " · " + reason});
    (void)emit_viewer_state(state.host().events(), ViewerStateEvent{"closed", reason, session_id, std::nullopt});
}

// ---- session events ------------------------------------------------------------------------------

void emit_session_event(ViewerState& state, HostStatsSlot& stats, CursorShapeCache& shapes, std::uint64_t session_id,
                        const session::SessionEvent& event) {
    // Maps one session event to its front-end form. Alternatives not named in the chain produce
    // nothing; End is among them, because the caller checks for it before calling here.
    auto& sink = state.host().events();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, session::session_event::VideoStart>) {
                (void)sink.emit(VideoInfoEvent{session_id, e.info});
            } else if constexpr (std::is_same_v<T, session::session_event::VideoStop>) {
                (void)sink.emit(VideoStopEvent{session_id});
            } else if constexpr (std::is_same_v<T, session::session_event::InputStatus>) {
                (void)sink.emit(InputStatusEvent{session_id, map_input_status(e.ok, e.reason)});
            } else if constexpr (std::is_same_v<T, session::session_event::VideoStats>) {
                // Statistics are only stored, not emitted. forward_video_stats reads the slot on
                // its next tick, so when several arrive between two ticks the last one wins. The
                // two tasks share the slot, hence the lock.
                std::lock_guard lock(stats.mutex);
                stats.stats = e.stats;
            } else if constexpr (std::is_same_v<T, session::session_event::CursorShape>) {
                CursorShapeInput in{e.id, e.width, e.height, e.hot_x, e.hot_y, e.rle, e.scale_pct};
                auto shape = decode_cursor_shape(in, session_id);
                // A shape that does not decode is dropped without an event and never reaches the
                // cache.
                if (!shape) return;
                // The event takes its own copy first, since the next line moves the shape away.
                // The cache is filled before the event goes out, so the shape is already stored
                // when the front end hears of it.
                CursorShapeEvent announced{*shape};
                shapes.insert(std::move(*shape));
                (void)sink.emit(announced);
            }
        },
        event);
}

// Leaves in one of two ways: an End event or a channel error finishes the task at once, while a
// closed session state leads to the drain at the bottom.
asio::awaitable<void> forward_session_events(ViewerState& state, std::shared_ptr<session::ViewerSession> session,
                                             std::shared_ptr<HostStatsSlot> stats,
                                             std::shared_ptr<CursorShapeCache> shapes, std::uint64_t session_id) {
    using namespace asio::experimental::awaitable_operators;
    auto events = session->events;
    // This task is the channel's one reader: once it ends, nothing will take another event, so the
    // channel is closed and the control loop, which may still be decoding what the connection
    // delivered before it closed, stops waiting for room instead of waiting for ever.
    struct CloseOnEnd {
        // Holds its own reference to the channel, and the destructor runs on each way out,
        // including when the coroutine is destroyed while suspended.
        std::shared_ptr<session::SessionEventChannel> channel;
        ~CloseOnEnd() {
            if (channel) channel->close();
        }
    } close_on_end{events};
    auto closed_rx = session->state;
    bool connection_closed = false;
    for (;;) {
        if (closed_rx.borrow_and_mark().kind == session::ViewerSessionState::Kind::closed) {
            connection_closed = true;
            break;
        }
        // Whichever side finishes first cancels the other. Index 0 is an event and index 1 a state
        // change; after a change the loop goes round to look at the new state, since not every
        // change is a close.
        auto r = co_await (events->async_receive(kTuple) || closed_rx.changed());
        if (r.index() == 1) {
            if (!std::get<1>(r)) {
                connection_closed = true;  // the close watcher is gone: so is the connection
                break;
            }
            continue;
        }
        auto [ec, ev] = std::get<0>(std::move(r));
        if (ec || std::holds_alternative<session::session_event::End>(ev)) co_return;
        emit_session_event(state, *stats, *shapes, session_id, ev);
    }
    if (connection_closed) {
        // Whatever the control loop had queued before the end is still handled, in order.
        for (;;) {
            std::optional<session::SessionEvent> next;
            // Takes only what is already buffered and does not wait. The handler leaves `next`
            // empty on an error, so an empty channel, a closed one and an End event all stop the
            // drain.
            bool got = events->try_receive([&](asio::error_code ec, session::SessionEvent ev) {
                if (!ec) next = std::move(ev);
            });
            if (!got || !next || std::holds_alternative<session::session_event::End>(*next)) break;
            emit_session_event(state, *stats, *shapes, session_id, *next);
        }
    }
}

// ---- cursor positions and statistics -------------------------------------------------------------

asio::awaitable<void> forward_cursor_positions(ViewerState& state, std::shared_ptr<session::ViewerSession> session,
                                               base::WatchReceiver<std::optional<session::CursorPosition>> cursor,
                                               std::uint64_t session_id) {
    using namespace asio::experimental::awaitable_operators;
    auto closed_rx = session->state;
    // With its own state receiver copied, the task gives up the session, so a long wait for cursor
    // movement does not keep the session alive.
    session.reset();
    for (;;) {
        if (closed_rx.borrow_and_mark().kind == session::ViewerSessionState::Kind::closed) co_return;
        auto r = co_await (cursor.changed() || closed_rx.changed());
        if (r.index() == 1) {
            if (!std::get<1>(r)) co_return;
            continue;
        }
        if (!std::get<0>(r)) co_return;  // the control loop is gone
        // Reads the position as it stands now, so moves made while the previous one was being
        // emitted need no event of their own. An empty value means there is no position to show
        // yet.
        auto pos = cursor.borrow_and_mark();
        if (!pos) continue;
        (void)state.host().events().emit(CursorPositionView{session_id, pos->x, pos->y, pos->shape, pos->visible});
    }
}

namespace {

// The counters are atomics loaded one by one without ordering, so the fields may come from
// slightly different moments. That is enough for rates, but do not rely on exact relations between
// them.
StatsSnapshot snapshot_of(const session::ViewerSession& s) {
    StatsSnapshot snap;
    auto st = s.connection->stats();
    snap.packets_lost = st.packets_lost;
    snap.packets_sent = st.packets_sent;
    snap.packets_received = st.packets_received;
    snap.frames_received = s.video_counters->frames_received.load(std::memory_order_relaxed);
    snap.bytes_received = s.video_counters->bytes_received.load(std::memory_order_relaxed);
    snap.frames_dropped = s.video_counters->frames_dropped.load(std::memory_order_relaxed);
    return snap;
}

double rtt_seconds(const session::ViewerSession& s) {
    return std::chrono::duration<double>(s.connection->stats().smoothed_rtt).count();
}

}  // namespace

asio::awaitable<void> forward_video_stats(ViewerState& state, std::shared_ptr<session::ViewerSession> session,
                                          std::shared_ptr<HostStatsSlot> stats, std::uint64_t session_id) {
    using namespace asio::experimental::awaitable_operators;
    const auto start = base::read_clock(state.options().clock);
    // The baseline for the first tick: the first payload covers what arrived since this point, not
    // since the session began. Unlike the cursor and file tasks, this one keeps the session,
    // because the summary after the loop still reads its counters and connection.
    auto previous = snapshot_of(*session);
    HostSilence silence(previous, start);
    auto last_tick = start;
    auto last_log = start;
    auto closed_rx = session->state;
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(state.options().stats_period);
        const auto real_now = std::chrono::steady_clock::now();
        // Deadlines advance from the previous deadline, so small delays do not add up. With a 1 s
        // period, waking at 10.02 for a deadline of 10 gives 11. After a long stall the missed
        // ticks are skipped: at 12.5 the deadline 11 is past, so the next is 13.5.
        if (next < real_now) next = real_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(state.options().stats_period);
        ticker.expires_at(next);
        if (closed_rx.borrow_and_mark().kind == session::ViewerSessionState::Kind::closed) break;
        auto r = co_await (ticker.async_wait(kTuple) || closed_rx.changed());
        if (r.index() == 1) {
            if (!std::get<1>(r)) break;
            continue;
        }

        const auto now = base::read_clock(state.options().clock);
        auto current = snapshot_of(*session);
        const double rtt = rtt_seconds(*session);
        std::optional<HostStatsView> host;
        {
            // The values are copied out under the lock and the block ends before anything is
            // emitted, logged or awaited. Without an encoder text `host` stays empty, and the
            // payload then has no host fields.
            std::lock_guard lock(stats->mutex);
            if (stats->stats && !stats->stats->encoder.empty()) {
                HostStatsView v;
                v.encoder_clean = session::clean_display_text(stats->stats->encoder, 64);
                v.hardware = stats->stats->hardware;
                v.encode_us = stats->stats->encode_us;
                v.capture_fps = stats->stats->capture_fps;
                v.skipped = stats->stats->skipped;
                v.loss_permille = stats->stats->loss_permille;
                host = std::move(v);
            }
        }
        // Measured with the configurable clock, not the timer's, so it may not have moved between
        // ticks; 0 is passed on and compute_video_stats raises it to its minimum.
        const double interval = now > last_tick ? std::chrono::duration<double>(now - last_tick).count() : 0.0;
        auto payload = compute_video_stats(session_id, previous, current, interval, rtt, host);
        payload.host_silent = silence.observe(current, now);
        // Checked only on ticks, so lines are at least log_period apart and may be later. A clock
        // behind the last line writes nothing.
        if (now >= last_log && now - last_log >= state.options().log_period) {
            last_log = now;
            state.host().settings().log_line("uygulama.log", monitoring_line(payload, current));
        }
        (void)state.host().events().emit(payload);
        // Both baselines move together on each tick, logged or not; otherwise the counts and the
        // interval would cover different spans. A log line therefore shows the rates of the last
        // tick, not of the whole log period.
        previous = current;
        last_tick = now;
    }
    const auto now = base::read_clock(state.options().clock);
    const auto secs = now > start ? std::chrono::duration_cast<std::chrono::seconds>(now - start).count() : 0;
    state.host().settings().log_line("uygulama.log", summary_line(static_cast<std::uint64_t>(secs), snapshot_of(*session),
                                                                rtt_seconds(*session)));
}

namespace {

// The front end's form of one file event; a Progress event gets the transfer's name, found in the
// running transfers, then the offers, then the requested downloads ("" once it has ended).
FileEventView file_event_view(const std::weak_ptr<files::viewer::ViewerFiles>& weak, files::viewer::FileEvent event) {
    FileEventView view{std::move(event), {}};
    // Looked up after the move, so the pointer refers to the event inside `view` and not to the
    // emptied parameter.
    const auto* progress = std::get_if<files::viewer::ProgressEvent>(&view.event);
    auto record = progress ? weak.lock() : nullptr;
    if (!record) return view;
    // Declared after `record`, so the mutex is unlocked before this reference, possibly the last
    // one, is dropped.
    std::lock_guard lock(record->mutex);
    if (auto it = record->running.find(progress->id); it != record->running.end()) {
        view.progress_name = it->second.name;
    } else if (auto o = record->offers.find(progress->id); o != record->offers.end()) {
        view.progress_name = o->second.name;
    } else if (auto d = record->downloads.find(progress->id); d != record->downloads.end()) {
        view.progress_name = d->second.name;
    }
    return view;
}

}  // namespace

asio::awaitable<void> forward_file_events(ViewerState& state, std::string host_device_id,
                                          std::shared_ptr<session::ViewerSession> session) {
    // The audit row of each outcome was written when it was posted, so a transfer that ends after
    // this task has given up is still on record; this task only tells the front end.
    (void)host_device_id;
    using namespace asio::experimental::awaitable_operators;
    auto ch = session->file_events;
    auto closed_rx = session->state;
    // Only a weak reference, so this task does not keep the transfer record alive. Once it has
    // gone, progress events are still sent, with an empty name.
    std::weak_ptr<files::viewer::ViewerFiles> record = session->files;
    session.reset();
    if (!ch) co_return;
    auto& sink = state.host().events();
    for (;;) {
        if (closed_rx.borrow_and_mark().kind == session::ViewerSessionState::Kind::closed) break;
        auto r = co_await (ch->async_receive(kTuple) || closed_rx.changed());
        if (r.index() == 1) {
            if (!std::get<1>(r)) break;  // the close watcher is gone: so is the connection
            continue;
        }
        auto [ec, ev] = std::get<0>(std::move(r));
        if (ec) co_return;
        (void)sink.emit(file_event_view(record, std::move(ev)));
    }
    // The connection is closed: what its tasks still report comes while it keeps coming.
    auto ex = co_await asio::this_coro::executor;
    // Two bounds hold for the drain: `limit` caps it as a whole, and `gap` caps each silence. With
    // 5 s and 1 s, an event at 0.8 s allows waiting until 1.8 s, and nothing is awaited past 5 s.
    const auto limit = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(state.options().file_event_drain);
    const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(state.options().file_event_gap);
    for (;;) {
        std::optional<files::viewer::FileEvent> next;
        ch->try_receive([&](asio::error_code ec, files::viewer::FileEvent ev) {
            if (!ec) next = std::move(ev);
        });
        // Buffered events are taken without waiting; only an empty channel gets here. A closed and
        // empty one can deliver nothing more, so the task ends without sitting out the gap.
        if (!next) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= limit || !ch->is_open()) co_return;
            asio::steady_timer timer(ex, std::min(limit, now + gap));
            auto r = co_await (ch->async_receive(kTuple) || timer.async_wait(kTuple));
            if (r.index() == 1) co_return;
            auto [ec, ev] = std::get<0>(std::move(r));
            if (ec) co_return;
            next = std::move(ev);
        }
        (void)sink.emit(file_event_view(record, std::move(*next)));
        // Needed because a channel that always has something buffered skips the check above and
        // could hold the task past the limit.
        if (std::chrono::steady_clock::now() >= limit) co_return;
    }
}

}  // namespace ryn::viewer
