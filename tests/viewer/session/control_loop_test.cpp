/*
 * Runs the viewer's control loop against a scripted receive stream and checks what each host
 * message leads to. LoopHarness starts the loop as a coroutine on its own io_context; tests push
 * framed bytes, run the work that is ready, and then look at the results. Those come out in
 * several places: the session event channel, the cursor watch, the close reason slot, the recorded
 * connection closes and the file transfer tables. Since everything runs on the test's thread,
 * results can be checked as soon as send() returns.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "wire/host_control.hpp"
#include "testing/net/test_streams.hpp"
#include "viewer/session/control_loop.hpp"
#include "viewer/session/session.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer::session {
namespace {

using ryn::testing::be32;
using ryn::testing::ScriptedRecv;

struct LoopHarness {
    // Declared first because the members below are built from its executor.
    asio::io_context io;
    ScriptedRecv recv{io.get_executor()};
    std::shared_ptr<CloseReasonSlot> slot = std::make_shared<CloseReasonSlot>();
    std::shared_ptr<SessionEventChannel> events = std::make_shared<SessionEventChannel>(io.get_executor(), 32);
    std::shared_ptr<ViewerFileTransfers> files = [this] {
        files::viewer::ViewerFiles::Config c;
        c.executor = io.get_executor();
        // Blocking work is put on the same executor, so it too runs only when a test runs the
        // io_context, with no second thread involved.
        c.services.blocking = io.get_executor();
        c.services.clock = std::make_shared<base::RealTaskClock>();
        return std::make_shared<ViewerFileTransfers>(std::move(c));
    }();
    std::pair<base::WatchSender<std::optional<CursorPosition>>, base::WatchReceiver<std::optional<CursorPosition>>> cursor =
        base::make_watch<std::optional<CursorPosition>>(std::nullopt);
    std::vector<std::pair<std::uint64_t, std::string>> closes;
    bool open = true;
    bool ended = false;

    explicit LoopHarness(bool cursor_flag = true) {
        ControlLoopContext ctx;
        // The context holds pointers into the harness, and its callbacks capture this, so the
        // harness has to outlive the loop's work.
        ctx.recv = &recv;
        ctx.slot = slot;
        ctx.connection.close = [this](std::uint64_t code, std::string_view why) {
            closes.emplace_back(code, std::string(why));
            // The fake connection counts as down once it has been closed, so a later is_open()
            // call from the loop agrees with the recorded close.
            open = false;
        };
        ctx.connection.is_open = [this] { return open; };
        ctx.cursor = &cursor.first;
        ctx.files = files;
        ctx.events = events;
        ctx.cursor_flag = cursor_flag;
        ctx.decode = decode_host_message;
        asio::co_spawn(io, [this, ctx = std::move(ctx)]() mutable -> asio::awaitable<void> {
            co_await run_viewer_control_loop(std::move(ctx));
            // Set only after the loop has returned, so tests can tell a loop that skipped a
            // message from one that ended.
            ended = true;
        }, asio::detached);
    }

    void send(const wire::HostControl& m) {
        // The encoded message is pushed as it is, whereas send_raw_frame() below puts the
        // four-byte length in front itself. Use that one for payloads the encoder would not
        // produce.
        recv.push(*wire::encode_host_control(m));
        ryn::testing::run_ready(io);
    }
    void send_raw_frame(std::vector<std::uint8_t> payload) {
        auto f = be32(static_cast<std::uint32_t>(payload.size()));
        f.insert(f.end(), payload.begin(), payload.end());
        recv.push(std::move(f));
        ryn::testing::run_ready(io);
    }
    // Takes events until the channel is empty, then runs the io_context once more so that work
    // held up by the channel can go on. Events produced by that last run are not in the returned
    // list; they wait for the next call.
    std::vector<SessionEvent> drain() {
        std::vector<SessionEvent> out;
        while (events->try_receive([&](asio::error_code ec, SessionEvent e) {
            if (!ec) out.push_back(std::move(e));
        })) {
        }
        ryn::testing::run_ready(io);
        return out;
    }
};

TEST(ControlLoop, FrameLengthLimitIsInclusive) {
    LoopHarness h;
    h.send_raw_frame(std::vector<std::uint8_t>(262'144, 0xF6));  // a CBOR null: no host message, skipped
    EXPECT_FALSE(h.ended);
    // A valid message after the skipped one shows that the loop consumed exactly the whole large
    // frame and is still in step with the stream.
    h.send(wire::VideoStop{});
    EXPECT_EQ(h.drain().size(), 1u);
    // Only the length is sent, without a payload, so the loop must refuse on the number alone and
    // not wait for the bytes.
    h.recv.push(be32(262'145));
    ryn::testing::run_ready(h.io);
    EXPECT_TRUE(h.ended);
    ASSERT_EQ(h.closes.size(), 1u);
    EXPECT_EQ(h.closes[0], std::make_pair(wire::close_code::kProtocolError, std::string("bozuk cerceve")));
    EXPECT_EQ(h.slot->take(), "Karşı taraftan anlaşılmayan veri geldi; bağlantı kapatıldı.");
}

TEST(ControlLoop, EmptyAndForeignFramesAreSkipped) {
    LoopHarness h;
    // An empty payload is a frame of just four zero length bytes.
    h.send_raw_frame({});
    h.send_raw_frame({0xA1, 0x61, 'x', 0x01});  // a map, but no HostControl
    h.send(wire::InputStatus{false, "blocked"});
    auto got = h.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<session_event::InputStatus>(got[0]));
    EXPECT_TRUE(h.closes.empty());
}

TEST(ControlLoop, ImplausibleVideoStartNeverReachesTheApplication) {
    LoopHarness h;
    // Each row has one value out of range: 0 or 16385 for a dimension, or 0 in the last place. The
    // message sent afterwards sits exactly on the limits and must pass.
    const wire::VideoInfo bad[] = {{0, 10, 30}, {16385, 10, 30}, {10, 16385, 30}, {10, 10, 0}};
    for (const auto& info : bad) h.send(wire::VideoStart{info});
    EXPECT_TRUE(h.drain().empty());
    h.send(wire::VideoStart{{16384, 16384, 1}});
    auto got = h.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<session_event::VideoStart>(got[0]).info.width, 16384u);
}

TEST(ControlLoop, CursorMessagesNeedTheCursorFeature) {
    LoopHarness h(false);
    // The shape itself is well formed, one pixel in one run, so the missing cursor feature is the
    // only reason to drop it.
    h.send(wire::CursorShape{1, 1, 1, 0, 0, {{1, 1, 2, 3, 4}}, 100});
    h.send(wire::CursorPos{0.5f, 0.5f, true, 1});
    EXPECT_TRUE(h.drain().empty());
    EXPECT_FALSE(h.cursor.second.borrow().has_value());
}

TEST(ControlLoop, CursorPositionsAreCheckedBeforeTheyAreWritten) {
    LoopHarness h;
    auto& rx = h.cursor.second;
    h.send(wire::CursorPos{1.0f, 0.0f, true, 7});
    EXPECT_EQ(rx.borrow(), (CursorPosition{1.0f, 0.0f, true, 7}));
    // The previous position must stay in the watch, since a NaN would otherwise reach whoever
    // reads it.
    h.send(wire::CursorPos{std::nanf(""), 0.5f, true, 7});
    EXPECT_EQ(rx.borrow(), (CursorPosition{1.0f, 0.0f, true, 7}));  // dropped
    // With the flag false the message is still written, but both coordinates become 0. The 0.5 was
    // within range, so this is a reset and not a clamp.
    h.send(wire::CursorPos{-0.5f, 0.5f, false, 3});
    EXPECT_EQ(rx.borrow(), (CursorPosition{0.0f, 0.0f, false, 3}));
    EXPECT_TRUE(h.drain().empty());  // positions never go to the event channel
}

TEST(ControlLoop, ByeEndsTheSessionWithTheHostsCleanedReason) {
    struct Case {
        std::string reason;
        std::string text;
    };
    // A reason of only spaces counts as none, a line break becomes a space, and a long reason is
    // cut to 200 characters.
    const Case cases[] = {
        {"   ", "Karşı taraf oturumu kapattı."},
        {"bakım\nzamanı", "Karşı taraf oturumu kapattı: bakım zamanı"},
        {std::string(300, 'a'), "Karşı taraf oturumu kapattı: " + std::string(200, 'a')},
    };
    for (const auto& c : cases) {
        LoopHarness h;
        h.send(wire::Bye{c.reason});
        EXPECT_TRUE(h.ended);
        EXPECT_EQ(h.slot->take(), c.text);
        ASSERT_EQ(h.closes.size(), 1u);
        EXPECT_EQ(h.closes[0], std::make_pair(wire::close_code::kEnded, std::string("oturum bitti")));
        auto got = h.drain();
        ASSERT_EQ(got.size(), 2u);  // the Bye itself, then the end mark
        EXPECT_TRUE(std::holds_alternative<session_event::End>(got[1]));
        // The harness still owns the sender, so it is the loop that released it on its way out;
        // that lets a reader waiting for cursor changes finish.
        EXPECT_FALSE(h.cursor.second.writer_alive());
    }
}

TEST(ControlLoop, ControlStreamEndedByHostClosesTheConnection) {
    // The host finishing or resetting the control stream while the connection stays up would
    // leave a session that can never hear from the host again: it is closed and explained.
    for (int variant = 0; variant < 2; ++variant) {
        LoopHarness h;
        // Variant 0 ends the stream in the normal way, variant 1 resets it with code 5; both must
        // give the same close, text and single end mark.
        if (variant == 0) h.recv.finish();
        else h.recv.fail(net::stream::StreamFailure::reset_by_peer, 5);
        ryn::testing::run_ready(h.io);
        EXPECT_TRUE(h.ended);
        ASSERT_EQ(h.closes.size(), 1u);
        EXPECT_EQ(h.closes[0].first, wire::close_code::kEnded);
        EXPECT_EQ(h.slot->take(), std::string(kControlStreamLostText));
        auto got = h.drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<session_event::End>(got[0]));
    }
}

TEST(ControlLoop, LostConnectionIsLeftToTheCloseWatcher) {
    LoopHarness h;
    // Must be set before the stream fails, because the state of the connection decides whether the
    // loop closes and explains the end itself.
    h.open = false;  // the connection went down, taking the stream with it
    h.recv.fail(net::stream::StreamFailure::connection_lost);
    ryn::testing::run_ready(h.io);
    EXPECT_TRUE(h.ended);
    EXPECT_TRUE(h.closes.empty());
    EXPECT_FALSE(h.slot->take());
}

TEST(ControlLoop, FileAnswersReachTheTransferTables) {
    LoopHarness h;
    {
        // The lock is dropped before the first send(), because send() runs the loop on this same
        // thread and the answers work on these tables.
        std::lock_guard lock(h.files->mutex);
        h.files->offers[1] = {"/yerel/a.txt", "a.txt", 1};
        h.files->offers[2] = {"/yerel/b.txt", "b.txt", 1};
        h.files->downloads[3] = {"c.txt", "c.txt", "c.txt"};
    }
    h.send(wire::FilePutAccept{1, true});
    h.send(wire::FilePutAccept{9, true});  // no such offer: nothing starts, still passed on
    h.send(wire::FilePutAccept{2, false});
    h.send(wire::FileError{3, ""});
    // All four answers become session events, including the one for the unknown offer 9.
    EXPECT_EQ(h.drain().size(), 4u);
    std::vector<files::viewer::DoneEvent> done;
    FileEvent e;
    // Empties the file event channel and keeps only the final results; other kinds of file event
    // are passed over.
    while (h.files->events()->try_receive([&](asio::error_code, FileEvent ev) { e = std::move(ev); })) {
        if (auto* d = std::get_if<files::viewer::DoneEvent>(&e)) done.push_back(*d);
    }
    const auto by_id = [&](std::uint32_t id) -> std::optional<files::viewer::DoneEvent> {
        for (const auto& d : done)
            if (d.id == id) return d;
        return std::nullopt;
    };
    EXPECT_EQ(by_id(2), (files::viewer::DoneEvent{2, true, false, "b.txt", std::string("Karşı bilgisayar bu dosyayı kabul etmedi.")}));
    // The host's error text was empty, so the viewer's own refusal text stands in for it. The
    // first flag is false here because 3 was a download, while 1 and 2 were offers.
    EXPECT_EQ(by_id(3), (files::viewer::DoneEvent{3, false, false, "c.txt", std::string("Karşı bilgisayar bu dosyayı kabul etmedi.")}));
    // The accepted offer went on to its upload, which here has no connection to open a stream on.
    EXPECT_EQ(by_id(1), (files::viewer::DoneEvent{1, true, false, "a.txt", std::string("Karşı bilgisayara ulaşılamadı.")}));
    // An answer to an unknown offer must not produce a result for a transfer that was not there.
    EXPECT_FALSE(by_id(9));
    std::lock_guard lock(h.files->mutex);
    EXPECT_TRUE(h.files->offers.empty()) << "the accepted offer moved on to its upload";
}

TEST(PeerText, ControlAndDirectionCharactersGo) {
    // The control bytes 01 and 7F and the direction marks U+200E, U+202E and U+2066 are removed
    // without a space in their place.
    EXPECT_EQ(clean_peer_text("a\x01\u200Eb\u202Ec\u2066d\x7F"), "abcd");
    // The general limit is 300 characters, wider than the 200 a Bye reason is cut to.
    EXPECT_EQ(clean_peer_text(std::string(400, 'x')).size(), 300u);
}

}  // namespace
}  // namespace ryn::viewer::session
