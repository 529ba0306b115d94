/*
 * Runs the viewer's background tasks against a scripted host and checks what they leave behind:
 * events in the host's sink, audit rows, and the session id in the viewer's slot. The tasks are
 * coroutines spawned on the harness's io context, so nothing they do shows until the test calls
 * run_ready or run_for. Input reaches them through watch senders, the session's event channel and
 * the file event queue, and a session ends when its state sender publishes closed or is released.
 * The last test needs no task and checks how transport errors become command errors.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "testing/host/scripted_host.hpp"
#include "testing/host/viewer_app_harness.hpp"
#include "testing/net/test_streams.hpp"
#include "viewer/session_tasks.hpp"
#include "viewer/viewer_state.hpp"
#include "wire/transport_error.hpp"

namespace ryn::viewer {
namespace {

namespace event_name = app::commands::event_name;

using ryn::testing::AppHarness;

// The result says whether there was a connection to close. The empty slot gives false, the
// published connection gives true once, and that call leaves the slot empty, so the third gives
// false again.
TEST(ViewerSlot, CloseActiveViewerOnlyOnce) {
    AppHarness h;
    EXPECT_FALSE(close_active_viewer(h.state));
    auto [s, tx] = h.session();
    h.state.publish(ViewerConnection{{}, s, nullptr, 3});
    EXPECT_TRUE(close_active_viewer(h.state));
    EXPECT_FALSE(close_active_viewer(h.state));
}

// Each watcher is started with the id of its own session and may empty the slot only while that id
// is in it. Here the watcher of session 7 ends while the slot holds 8, so 8 must stay.
TEST(ClosedWatcher, TidiesOnlyItsOwnSessionAndReportsTheEnd) {
    AppHarness h;
    auto [old_s, old_tx] = h.session();
    auto [new_s, new_tx] = h.session();
    h.state.publish(ViewerConnection{{}, new_s, nullptr, 8});  // the user already connected again
    asio::co_spawn(h.io, watch_viewer_closed(h.state, "123456789", "AAAA", h.now, old_s->state, "", 7), asio::detached);
    ryn::testing::run_ready(h.io);
    // The watcher was given the earlier h.now as the start, so the 75 seconds added here become
    // the duration in the row: 1 dk 15 sn. The clock has to move before the close is sent.
    h.now += std::chrono::seconds(75);
    old_tx.send({session::ViewerSessionState::Kind::closed, "Oturum sona erdi."});
    ryn::testing::run_ready(h.io);
    ASSERT_TRUE(h.state.current_session_id());
    EXPECT_EQ(*h.state.current_session_id(), 8u);
    auto rows = h.host.audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tip, "baglanti_kapandi");
    EXPECT_EQ(rows[0].detay, "süre 1 dk 15 sn · Oturum sona erdi.");
    // The close is reported to the front end although the slot belongs to another session;
    // session_id 7 lets the receiver tell which one ended.
    EXPECT_EQ(h.host.sink.named(event_name::viewer_state),
              std::vector<std::string>{R"({"state":"closed","reason":"Oturum sona erdi.","session_id":7,"route":null})"});

    // The new session's own watcher empties the slot; a writer gone without "closed" reads as closed.
    asio::co_spawn(h.io, watch_viewer_closed(h.state, "1", "F", h.now, new_s->state, "internet üzerinden · doğrudan · ", 8),
                   asio::detached);
    ryn::testing::run_ready(h.io);
    new_tx.release();
    ryn::testing::run_ready(h.io);
    EXPECT_FALSE(h.state.current_session_id());
    // The text passed to the watcher goes in front of the duration unchanged, so it must bring its
    // own separator. The clock has not moved since this watcher started, hence 0 sn, and the row
    // of session 7 is still there, hence back().
    EXPECT_EQ(h.host.audit_rows().back().detay, "internet üzerinden · doğrudan · süre 0 sn · Bağlantı kapandı.");
}

// The session-event task of one session, started and waiting for its first event.
class SessionEventTask : public ::testing::Test {
protected:
    SessionEventTask() {
        // The member s is a reference, but the capture s = s copies the shared_ptr, so the task
        // holds the session through a pointer of its own.
        asio::co_spawn(h.io, [this, s = s]() -> asio::awaitable<void> {
            co_await forward_session_events(h.state, s, stats, shapes, 4);
            ended = true;
        }, asio::detached);
        ryn::testing::run_ready(h.io);
    }

    // The order of these members matters, as they are initialised from top to bottom: made comes
    // from h.session(), and s and tx refer to the two halves of made.
    AppHarness h;
    std::pair<std::shared_ptr<session::ViewerSession>, base::WatchSender<session::ViewerSessionState>> made = h.session();
    std::shared_ptr<session::ViewerSession>& s = made.first;
    base::WatchSender<session::ViewerSessionState>& tx = made.second;
    std::shared_ptr<HostStatsSlot> stats = std::make_shared<HostStatsSlot>();
    std::shared_ptr<CursorShapeCache> shapes = std::make_shared<CursorShapeCache>();
    bool ended = false;
};

TEST_F(SessionEventTask, QueuedMessagesAreHandledWhenTheConnectionCloses) {
    ASSERT_TRUE(s->events->try_send(asio::error_code{}, session::SessionEvent{session::session_event::VideoStart{{1920, 1080, 30}}}));
    ryn::testing::run_ready(h.io);
    EXPECT_EQ(h.host.sink.named(event_name::video_info).size(), 1u);

    // Three messages still queued when the connection ends are all handled, in order.
    s->events->try_send(asio::error_code{}, session::SessionEvent{session::session_event::InputStatus{false, "Blocked"}});
    session::HostVideoStats hs;
    hs.encoder = "x264";
    s->events->try_send(asio::error_code{}, session::SessionEvent{session::session_event::VideoStats{hs}});
    s->events->try_send(asio::error_code{}, session::SessionEvent{session::session_event::VideoStop{}});
    // No run comes between the three sends and this close, so the task finds the queued events and
    // the closed state together. A task that stopped at the close without emptying the channel
    // would lose all three.
    tx.send({session::ViewerSessionState::Kind::closed, "bitti"});
    // The close is seen first only if the task was waiting; run it now.
    ryn::testing::run_ready(h.io);
    EXPECT_TRUE(ended);
    auto input = h.host.sink.named(event_name::input_status);
    ASSERT_EQ(input.size(), 1u);
    // The reason "Blocked" does not reach the front end as it stands; it is reported as "other".
    EXPECT_NE(input[0].find(R"("reason":"other")"), std::string::npos);
    EXPECT_EQ(h.host.sink.named(event_name::video_stop).size(), 1u);
    // VideoStats is checked in the shared slot instead of the sink, and the slot's mutex guards
    // the reading of it.
    std::lock_guard lock(stats->mutex);
    ASSERT_TRUE(stats->stats);
    EXPECT_EQ(stats->stats->encoder, "x264");
}

TEST_F(SessionEventTask, AWriterWaitingForRoomIsReleasedOnceTheReaderHasEnded) {
    // The control loop may still be decoding frames that arrived before the close while something
    // else keeps the session alive: with the reader gone it must not wait for room for ever.
    tx.send({session::ViewerSessionState::Kind::closed, "bitti"});
    ryn::testing::run_ready(h.io);
    ASSERT_TRUE(ended);

    int sent = 0;
    bool writer_done = false;
    asio::co_spawn(h.io, [&, events = s->events]() -> asio::awaitable<void> {
        // Twice the capacity is more than the channel can buffer. Were it still open with no
        // reader, the writer would suspend once the buffer was full and writer_done would stay
        // false.
        for (std::size_t i = 0; i < 2 * session::kSessionEventCapacity; ++i) {
            (void)co_await events->async_send(asio::error_code{}, session::SessionEvent{session::session_event::VideoStop{}},
                                              asio::experimental::as_tuple(asio::use_awaitable));
            // as_tuple hands back a failed send as a value instead of throwing, so the loop goes
            // on after an error and sent counts attempts, not deliveries.
            ++sent;
        }
        writer_done = true;
    }, asio::detached);
    ryn::testing::run_ready(h.io);
    EXPECT_TRUE(writer_done) << sent << " events sent";
    EXPECT_FALSE(s->events->is_open());
}

TEST(SessionEvents, CursorShapesAreCachedAndMalformedOnesDropped) {
    AppHarness h;
    HostStatsSlot stats;
    CursorShapeCache shapes;
    session::session_event::CursorShape good{5, 2, 2, 0, 0, {4, 1, 2, 3, 4}, 250};
    session::session_event::CursorShape bad = good;
    // The two shapes differ only in this first rle byte, 3 in place of 4. The bad one is sent
    // first and must leave neither an event nor a cache entry, so the counts of one below belong
    // to the good shape.
    bad.rle = {3, 1, 2, 3, 4};
    emit_session_event(h.state, stats, shapes, 9, session::SessionEvent{bad});
    emit_session_event(h.state, stats, shapes, 9, session::SessionEvent{good});
    auto ev = h.host.sink.named(event_name::cursor_shape);
    ASSERT_EQ(ev.size(), 1u);
    // The 250 in the shape is a percentage, which the event carries as 250 / 100 = 2.5.
    EXPECT_NE(ev[0].find(R"("scale":2.5)"), std::string::npos);
    EXPECT_EQ(shapes.snapshot().size(), 1u);
}

TEST(CursorForwarding, OnlyTheLatestPositionOfABurstIsSent) {
    AppHarness h;
    auto [s, tx] = h.session();
    auto [ctx, crx] = base::make_watch<std::optional<session::CursorPosition>>(std::nullopt);
    asio::co_spawn(h.io, forward_cursor_positions(h.state, s, crx, 2), asio::detached);
    ryn::testing::run_ready(h.io);
    ctx.send(session::CursorPosition{0.1f, 0.2f, true, 1});
    // Both positions are sent before the task runs again. A watch keeps just its latest value, so
    // 0.1/0.2 is overwritten unseen and one event goes out with 0.3/0.4.
    ctx.send(session::CursorPosition{0.3f, 0.4f, true, 1});
    ryn::testing::run_ready(h.io);
    // An empty position wakes the task but must produce no event, which is why the list below
    // still has one entry.
    ctx.send(std::nullopt);
    ryn::testing::run_ready(h.io);
    EXPECT_EQ(h.host.sink.named(event_name::cursor),
              std::vector<std::string>{R"({"session_id":2,"x":0.3,"y":0.4,"visible":true,"shape":1})"});
    ctx.release();
    ryn::testing::run_ready(h.io);
}

TEST(FileEventForwarding, PayloadsReachTheFrontEndAndTheDrainEndsAtTheFirstGap) {
    AppHarness h;
    // The drain after a close ends at whichever comes first, a silence as long as the gap or the
    // overall limit. With 50 ms against 2 s, it is the gap that ends it here.
    h.state.options().file_event_gap = std::chrono::milliseconds(50);
    h.state.options().file_event_drain = std::chrono::seconds(2);
    auto [s, tx] = h.session();
    files::viewer::ViewerFiles::Config fc;
    fc.executor = h.io.get_executor();
    s->files = std::make_shared<files::viewer::ViewerFiles>(std::move(fc));
    s->file_events = s->files->events();
    {
        // Progress events carry an id but no name, so the name is looked up in these three maps,
        // which the mutex guards. Ids 4, 5 and 6 each sit in a different one; 99 is in none and
        // comes out with an empty name.
        std::lock_guard lock(s->files->mutex);
        s->files->running[4] = files::viewer::RunningTransfer{"rapor.pdf", {}, false};
        s->files->offers[5] = files::viewer::PendingOffer{"/yerel/foto.png", "foto.png", 9};
        s->files->downloads[6] = files::viewer::PendingDownload{"a\\not.txt", "not.txt", "not.txt"};
    }
    bool ended = false;
    asio::co_spawn(h.io, [&, s = s]() -> asio::awaitable<void> {
        co_await forward_file_events(h.state, "123456789", s);
        ended = true;
    }, asio::detached);
    ryn::testing::run_ready(h.io);

    s->files->post(files::viewer::ProgressEvent{4, false, 1048576, 3145728});
    s->files->post(files::viewer::ProgressEvent{5, true, 0, 9});
    s->files->post(files::viewer::ProgressEvent{6, false, 0, 0});
    s->files->post(files::viewer::ProgressEvent{99, false, 7, 7});
    s->files->post(files::viewer::ListEvent{"a\\b", {files::FileEntry{"alt", true, 0, 86400}, files::FileEntry{"x.txt", false, 5, std::nullopt}}});
    s->files->post(files::viewer::DoneEvent{4, false, true, "rapor.pdf", std::nullopt, std::string("rapor (1).pdf")});
    s->files->post(files::viewer::DoneEvent{5, true, false, "foto.png", std::string("İptal edildi.")});
    ryn::testing::run_ready(h.io);
    // The strings are compared whole, so key order counts. An absent msg is written as null, while
    // an absent saved_as leaves its key out, as the events for ids 4 and 5 show.
    EXPECT_EQ(h.host.sink.named(event_name::file_event),
              (std::vector<std::string>{
                  R"({"bytes":1048576,"id":4,"name":"rapor.pdf","tip":"progress","total":3145728,"up":false})",
                  R"({"bytes":0,"id":5,"name":"foto.png","tip":"progress","total":9,"up":true})",
                  R"({"bytes":0,"id":6,"name":"not.txt","tip":"progress","total":0,"up":false})",
                  R"({"bytes":7,"id":99,"name":"","tip":"progress","total":7,"up":false})",
                  R"({"entries":[{"is_dir":true,"modified":86400,"name":"alt","size":0},)"
                  R"({"is_dir":false,"modified":null,"name":"x.txt","size":5}],"path":"a\\b","tip":"list"})",
                  R"({"id":4,"msg":null,"name":"rapor.pdf","ok":true,"saved_as":"rapor (1).pdf","tip":"done","up":false})",
                  R"({"id":5,"msg":"İptal edildi.","name":"foto.png","ok":false,"tip":"done","up":true})",
              }));
    EXPECT_TRUE(h.host.audit_rows().empty()) << "the rows are written when the outcome is posted, not here";

    // After the close: what is queued, and what follows within the gap, still reaches the front
    // end; after the first silent gap nothing does.
    const auto before = h.host.sink.named(event_name::file_event).size();
    s->files->post(files::viewer::DoneEvent{7, false, false, "a", std::string("Bağlantı kesildi.")});
    tx.send({session::ViewerSessionState::Kind::closed, "bitti"});
    ryn::testing::run_ready(h.io);
    EXPECT_FALSE(ended);
    s->files->post(files::viewer::DoneEvent{8, true, false, "b", std::string("Bağlantı kesildi.")});
    // Waiting 20 ms stays inside the 50 ms gap, so the task forwards id 8 and keeps listening. The
    // 300 ms that follow hold no event and outlast the gap, which ends it.
    h.io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended);
    h.io.run_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ended);
    s->files->post(files::viewer::DoneEvent{9, true, false, "c", std::string("Bağlantı kesildi.")});
    ryn::testing::run_ready(h.io);
    const auto after = h.host.sink.named(event_name::file_event);
    // Just ids 7 and 8 are added; id 9 was posted after the task had ended and has no one to
    // forward it.
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_NE(after[before].find(R"("id":7)"), std::string::npos);
    EXPECT_NE(after[before + 1].find(R"("id":8)"), std::string::npos);
}

TEST(FileEventForwarding, TheDrainEndsAtItsLimitEvenWhileEventsKeepComing) {
    AppHarness h;
    // The gap is longer than the limit, and the loop below posts about every 10 ms, so no silence
    // can end the drain. That leaves the 100 ms limit.
    h.state.options().file_event_gap = std::chrono::milliseconds(200);
    h.state.options().file_event_drain = std::chrono::milliseconds(100);
    auto [s, tx] = h.session();
    files::viewer::ViewerFiles::Config fc;
    fc.executor = h.io.get_executor();
    s->files = std::make_shared<files::viewer::ViewerFiles>(std::move(fc));
    s->file_events = s->files->events();
    bool ended = false;
    asio::co_spawn(h.io, [&, s = s]() -> asio::awaitable<void> {
        co_await forward_file_events(h.state, "1", s);
        ended = true;
    }, asio::detached);
    // The task has not run yet at this point, so it starts with its session already closed.
    tx.send({session::ViewerSessionState::Kind::closed, "bitti"});
    ryn::testing::run_ready(h.io);
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t id = 1;
    // The 2 second bound makes a drain that never ends fail the test instead of hanging it.
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        s->files->post(files::viewer::DoneEvent{id++, false, false, "x", std::string("Bağlantı kesildi.")});
        h.io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ViewerErrorMapping, KindsMessagesAndRendezvousDetail) {
    using wire::TransportError;
    // On this system a firewall lets a port through, not a program: the advice names the port.
    const std::string unreachable =
        "Karşı bilgisayara ulaşılamadı. Karşı bilgisayarda paylaşımın açık olduğunu, adresi doğru yazdığınızı ve "
        "oradaki güvenlik duvarının uygulamanın kullandığı UDP bağlantı noktasına (varsayılan 47624) izin verdiğini "
        "kontrol edin.";
    // The marker splits a rendezvous message in two: the sentence for the user before it, the
    // technical detail after it.
    const std::string marker(wire::kRvDetailMarker);
    const std::string sentence(wire::rv_error_sentence(wire::RvErrorKind::HostOffline));
    struct Case {
        TransportError error;
        const char* kind;
        std::string message;
        std::optional<std::string> technical;
    };
    // Connect and timeout errors lose their own text to the shared advice. For rendezvous errors
    // the sentence follows the kind, so the "s" before the marker is not shown. The detail is
    // tidied: the tab becomes a space, the final newline goes, and 500 letters are cut to 400 plus
    // an ellipsis.
    const Case cases[] = {
        {TransportError::connect("bağlantı reddedildi"), "connect", unreachable, std::nullopt},
        {TransportError::timeout("Karşı bilgisayardan yanıt gelmiyor."), "timeout", unreachable, std::nullopt},
        {TransportError::closed("x"), "closed", "Bağlantı kapandı: x", std::nullopt},
        {TransportError::denied(wire::DenyKind::PinFailed, "Erişim kodu yanlış."), "pin_failed", "Erişim kodu yanlış.",
         std::nullopt},
        {TransportError::rendezvous(wire::RvErrorKind::HostOffline, sentence), "rv_host_offline", sentence, std::nullopt},
        {TransportError::rendezvous(wire::RvErrorKind::HostOffline, sentence + marker + "sunucu: \tkayıt yok\n"),
         "rv_host_offline", sentence, "sunucu:  kayıt yok"},
        {TransportError::rendezvous(wire::RvErrorKind::Unreachable, "s" + marker + std::string(500, 'a')),
         "rv_unreachable", std::string(wire::rv_error_sentence(wire::RvErrorKind::Unreachable)),
         std::string(400, 'a') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const CommandError e = viewer_error_to_command_error(c.error);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.technical, c.technical);
        // These two fields stay empty for every error in the table, even when technical is filled.
        EXPECT_FALSE(e.reason);
        EXPECT_FALSE(e.details);
    }
}

}  // namespace
}  // namespace ryn::viewer
