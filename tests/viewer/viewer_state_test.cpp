#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "testing/scripted_host.hpp"
#include "testing/test_streams.hpp"
#include "viewer/session_tasks.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer {
namespace {

namespace event_name = app::event_name;

struct AppHarness {
    asio::io_context io;
    test::FakeViewerHost host{io.get_executor(), identity::DeviceIdentity::generate()};
    ViewerState state{host};
    std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
    AppHarness() { state.options().clock.now = [this] { return now; }; }

    // A session handle without a connection: enough for the application tasks.
    std::pair<std::shared_ptr<ViewerSession>, WatchSender<ViewerSessionState>> session() {
        auto [tx, rx] = make_watch<ViewerSessionState>({ViewerSessionState::Kind::open, "ofis"});
        auto [ctx, crx] = make_watch<std::optional<CursorPosition>>(std::nullopt);
        auto s = std::make_shared<ViewerSession>(std::move(crx), std::move(rx));
        s->events = std::make_shared<SessionEventChannel>(io.get_executor(), 32);
        return {s, std::move(tx)};
    }
};

TEST(ViewerSlot, CloseActiveViewerOnlyOnce) {
    AppHarness h;
    EXPECT_FALSE(close_active_viewer(h.state));
    auto [s, tx] = h.session();
    h.state.publish(ViewerConnection{{}, s, nullptr, 3});
    EXPECT_TRUE(close_active_viewer(h.state));
    EXPECT_FALSE(close_active_viewer(h.state));
}

TEST(ClosedWatcher, TidiesOnlyItsOwnSessionAndReportsTheEnd) {
    AppHarness h;
    auto [old_s, old_tx] = h.session();
    auto [new_s, new_tx] = h.session();
    h.state.publish(ViewerConnection{{}, new_s, nullptr, 8});  // the user already connected again
    asio::co_spawn(h.io, watch_viewer_closed(h.state, "123456789", "AAAA", h.now, old_s->state, "", 7), asio::detached);
    test::run_ready(h.io);
    h.now += std::chrono::seconds(75);
    old_tx.send({ViewerSessionState::Kind::closed, "Oturum sona erdi."});
    test::run_ready(h.io);
    ASSERT_TRUE(h.state.current_session_id());
    EXPECT_EQ(*h.state.current_session_id(), 8u);
    auto rows = h.host.audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tip, "baglanti_kapandi");
    EXPECT_EQ(rows[0].detay, "süre 1 dk 15 sn · Oturum sona erdi.");
    EXPECT_EQ(h.host.sink.named(event_name::viewer_state),
              std::vector<std::string>{R"({"state":"closed","reason":"Oturum sona erdi.","session_id":7,"route":null})"});

    // The new session's own watcher empties the slot; a writer gone without "closed" reads as closed.
    asio::co_spawn(h.io, watch_viewer_closed(h.state, "1", "F", h.now, new_s->state, "internet üzerinden · doğrudan · ", 8),
                   asio::detached);
    test::run_ready(h.io);
    new_tx.release();
    test::run_ready(h.io);
    EXPECT_FALSE(h.state.current_session_id());
    EXPECT_EQ(h.host.audit_rows().back().detay, "internet üzerinden · doğrudan · süre 0 sn · Bağlantı kapandı.");
}

TEST(SessionEvents, QueuedMessagesAreHandledWhenTheConnectionCloses) {
    AppHarness h;
    auto [s, tx] = h.session();
    auto stats = std::make_shared<HostStatsSlot>();
    auto shapes = std::make_shared<CursorShapeCache>();
    bool ended = false;
    asio::co_spawn(h.io, [&, s = s]() -> asio::awaitable<void> {
        co_await forward_session_events(h.state, s, stats, shapes, 4);
        ended = true;
    }, asio::detached);
    test::run_ready(h.io);
    ASSERT_TRUE(s->events->try_send(asio::error_code{}, SessionEvent{session_event::VideoStart{{1920, 1080, 30}}}));
    test::run_ready(h.io);
    EXPECT_EQ(h.host.sink.named(event_name::video_info).size(), 1u);

    // Three messages still queued when the connection ends are all handled, in order.
    s->events->try_send(asio::error_code{}, SessionEvent{session_event::InputStatus{false, "Blocked"}});
    HostVideoStats hs;
    hs.encoder = "x264";
    s->events->try_send(asio::error_code{}, SessionEvent{session_event::VideoStats{hs}});
    s->events->try_send(asio::error_code{}, SessionEvent{session_event::VideoStop{}});
    tx.send({ViewerSessionState::Kind::closed, "bitti"});
    // The close is seen first only if the task was waiting; run it now.
    test::run_ready(h.io);
    EXPECT_TRUE(ended);
    auto input = h.host.sink.named(event_name::input_status);
    ASSERT_EQ(input.size(), 1u);
    EXPECT_NE(input[0].find(R"("reason":"other")"), std::string::npos);
    EXPECT_EQ(h.host.sink.named(event_name::video_stop).size(), 1u);
    std::lock_guard lock(stats->mutex);
    ASSERT_TRUE(stats->stats);
    EXPECT_EQ(stats->stats->encoder, "x264");
}

TEST(SessionEvents, CursorShapesAreCachedAndMalformedOnesDropped) {
    AppHarness h;
    HostStatsSlot stats;
    CursorShapeCache shapes;
    session_event::CursorShape good{5, 2, 2, 0, 0, {4, 1, 2, 3, 4}, 250};
    session_event::CursorShape bad = good;
    bad.rle = {3, 1, 2, 3, 4};
    emit_session_event(h.state, stats, shapes, 9, SessionEvent{bad});
    emit_session_event(h.state, stats, shapes, 9, SessionEvent{good});
    auto ev = h.host.sink.named(event_name::cursor_shape);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find(R"("scale":2.5)"), std::string::npos);
    EXPECT_EQ(shapes.snapshot().size(), 1u);
}

TEST(CursorForwarding, OnlyTheLatestPositionOfABurstIsSent) {
    AppHarness h;
    auto [s, tx] = h.session();
    auto [ctx, crx] = make_watch<std::optional<CursorPosition>>(std::nullopt);
    asio::co_spawn(h.io, forward_cursor_positions(h.state, s, crx, 2), asio::detached);
    test::run_ready(h.io);
    ctx.send(CursorPosition{0.1f, 0.2f, true, 1});
    ctx.send(CursorPosition{0.3f, 0.4f, true, 1});
    test::run_ready(h.io);
    ctx.send(std::nullopt);
    test::run_ready(h.io);
    EXPECT_EQ(h.host.sink.named(event_name::cursor),
              std::vector<std::string>{R"({"session_id":2,"x":0.3,"y":0.4,"visible":true,"shape":1})"});
    ctx.release();
    test::run_ready(h.io);
}

}  // namespace
}  // namespace ryn::viewer
