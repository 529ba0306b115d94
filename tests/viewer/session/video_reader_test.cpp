#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/net/test_streams.hpp"
#include "testing/virtual_clock.hpp"
#include "viewer/session/session.hpp"

namespace ryn::viewer::session {
namespace {

using ryn::testing::be32;
using ryn::testing::ScriptedRecv;

std::vector<std::uint8_t> record(std::uint32_t len, bool key, std::uint8_t fill = 0xAA) {
    auto r = be32(len);
    r.push_back(key ? 1 : 0);
    r.insert(r.end(), len, fill);
    return r;
}

struct ReaderHarness {
    asio::io_context io;
    ScriptedRecv recv{io.get_executor()};
    std::shared_ptr<CommandChannel> commands_ch = std::make_shared<CommandChannel>(io.get_executor(), 64);
    CommandSender commands{commands_ch};
    ViewerVideoCounters counters;
    std::shared_ptr<VideoFrameQueue> queue;
    std::optional<std::chrono::steady_clock::time_point> last_request;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    base::NowFn clock{[this] { return now; }};
    ryn::testing::VirtualTaskClock timer{now};
    std::optional<bool> result;

    explicit ReaderHarness(std::size_t capacity = 32) : queue(std::make_shared<VideoFrameQueue>(capacity)) {
        asio::co_spawn(io, [this]() -> asio::awaitable<void> {
            result = co_await read_video_stream(recv, commands, counters, *queue, last_request, clock, timer);
        }, asio::detached);
        ryn::testing::run_ready(io);
    }
    ~ReaderHarness() {
        recv.finish();
        ryn::testing::run_ready(io);
    }
    // Moves both the reader's clock and the clock of its waits.
    void advance(std::chrono::milliseconds d) {
        now += d;
        timer.advance(d);
        ryn::testing::run_ready(io);
    }
    void push(std::vector<std::uint8_t> b) {
        recv.push(std::move(b));
        ryn::testing::run_ready(io);
    }
    int keyframe_requests() {
        int n = 0;
        while (commands_ch->try_receive([&](asio::error_code, ControlFrame f) {
            EXPECT_EQ(f, request_keyframe_frame());
            ++n;
        })) {
        }
        return n;
    }
};

TEST(VideoReader, EmptyFramesAreQueuedAndOversizedRecordsEndTheStream) {
    ReaderHarness h;
    h.push(record(0, true));
    h.push(record(3, false));
    EXPECT_EQ(h.queue->size(), 2u);
    EXPECT_EQ(h.counters.frames_received.load(), 2u);
    EXPECT_EQ(h.counters.bytes_received.load(), 3u);
    auto over = be32(8'388'609);
    over.push_back(1);
    h.push(over);
    ASSERT_TRUE(h.result);
    EXPECT_TRUE(*h.result);  // back to accepting the next stream
    EXPECT_EQ(h.queue->size(), 2u);
}

TEST(VideoReader, FullQueueDropsDeltasUntilAKeyFrameAndAsksForOne) {
    ReaderHarness h(2);
    h.push(record(1, true));
    h.push(record(1, false));
    h.push(record(1, false));  // full: dropped, now awaiting a key frame
    EXPECT_EQ(h.keyframe_requests(), 1);
    (void)h.queue->take_up_to(2);
    h.now += std::chrono::milliseconds(500);
    h.push(record(1, false));  // room now, but still waiting for a key frame
    EXPECT_EQ(h.queue->size(), 0u);
    EXPECT_EQ(h.keyframe_requests(), 0);  // throttled: less than a second since the last one
    h.now += std::chrono::milliseconds(500);
    h.push(record(1, false));
    EXPECT_EQ(h.keyframe_requests(), 1);  // a whole second later
    h.push(record(1, true));
    h.push(record(1, false));
    EXPECT_EQ(h.queue->size(), 2u);
    EXPECT_EQ(h.counters.frames_dropped.load(), 3u);
    EXPECT_EQ(h.counters.frames_received.load(), 7u);
}

// The key frame asked for after a drop reaches a queue that is still full, and the screen goes
// still after it: nothing follows that key frame, so dropping it would leave the picture stale
// for good. It takes the place of the queued frames, which it makes unnecessary.
TEST(VideoReader, KeyFrameArrivingAtAFullQueueReplacesTheWaitingFrames) {
    ReaderHarness h(2);
    h.push(record(1, true, 1));
    h.push(record(1, false, 2));
    h.push(record(1, false, 3));  // full: dropped, now awaiting a key frame
    EXPECT_EQ(h.keyframe_requests(), 1);
    h.push(record(1, true, 4));  // the answer, while nobody has polled yet
    auto frames = h.queue->take_up_to(8);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].key_frame);
    EXPECT_EQ(*frames[0].data, std::vector<std::uint8_t>{4});
    EXPECT_EQ(h.counters.frames_dropped.load(), 3u);  // the late delta and the two it displaced
    h.push(record(1, false, 5));  // the stream goes on from the key frame
    EXPECT_EQ(h.queue->size(), 1u);
    EXPECT_EQ(h.keyframe_requests(), 0);
}

// A drop soon after the last request: the request is held back by the once-a-second limit, and
// the screen goes still, so no frame follows that could carry it. It goes out when the second has
// passed, and the key frame that answers it is shown.
TEST(VideoReader, HeldBackKeyFrameRequestGoesOutWhenTheSecondHasPassed) {
    ReaderHarness h(2);
    h.push(record(1, true));
    h.push(record(1, false));
    h.push(record(1, false));  // full: dropped, asked at once
    EXPECT_EQ(h.keyframe_requests(), 1);
    h.advance(std::chrono::milliseconds(100));
    h.push(record(1, true));  // the answer, in place of the two frames waiting
    h.push(record(1, false));
    h.push(record(1, false));  // full again: dropped, the request held back
    EXPECT_EQ(h.keyframe_requests(), 0);
    h.advance(std::chrono::milliseconds(899));
    EXPECT_EQ(h.keyframe_requests(), 0);
    h.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(h.keyframe_requests(), 1);
    h.advance(std::chrono::seconds(5));
    EXPECT_EQ(h.keyframe_requests(), 0) << "one request per drop, not one a second";
    (void)h.queue->take_up_to(8);
    h.push(record(1, true, 7));
    auto frames = h.queue->take_up_to(8);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(*frames[0].data, std::vector<std::uint8_t>{7});
}

TEST(VideoReader, KeyFrameRequestIsLostWhenTheCommandChannelIsFullAndRetriedLater) {
    ReaderHarness h(1);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(h.commands.try_send(ControlFrame{1}));
    h.push(record(1, true));
    h.push(record(1, false));  // dropped; the request does not fit
    EXPECT_FALSE(h.last_request);
    while (h.commands_ch->try_receive([](asio::error_code, ControlFrame) {})) {
    }
    h.push(record(1, false));  // dropped again: this time the request goes out at once
    EXPECT_EQ(h.keyframe_requests(), 1);
}

TEST(VideoReader, StopsWhenNobodyPollsAnyMore) {
    ReaderHarness h;
    h.queue->close_consumer();
    h.push(record(1, true));
    ASSERT_TRUE(h.result);
    EXPECT_FALSE(*h.result);
}

TEST(VideoReader, RequestKeyframeFrameIsTheTwentyByteForm) {
    const auto& f = request_keyframe_frame();
    ASSERT_EQ(f.size(), 20u);
    EXPECT_EQ(f[3], 16);
    EXPECT_EQ(f[4], 0x6F);
}

TEST(CommandChannel, WriterFinishesWhenEverySenderIsGoneAndSendsFailAfterwards) {
    asio::io_context io;
    auto ch = std::make_shared<CommandChannel>(io.get_executor(), 64);
    auto sender = std::make_optional<CommandSender>(ch);
    auto send = std::make_unique<ryn::testing::RecordingSend>();
    auto* raw = send.get();
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await write_control_messages(ch, std::move(send), nullptr);
        done = true;
    }, asio::detached);
    ASSERT_TRUE(sender->try_send({1, 2}));
    ASSERT_TRUE(sender->try_send({3}));
    ryn::testing::run_ready(io);
    EXPECT_EQ(raw->written, (std::vector<std::uint8_t>{1, 2, 3}));
    auto copy = std::make_optional<CommandSender>(*sender);
    sender.reset();
    ryn::testing::run_ready(io);
    EXPECT_FALSE(done);  // a copy still holds the channel
    copy.reset();
    ryn::testing::run_ready(io);
    EXPECT_TRUE(done);
}

TEST(CommandChannel, WriteFailureOtherThanALostConnectionCallsForAClose) {
    asio::io_context io;
    auto ch = std::make_shared<CommandChannel>(io.get_executor(), 64);
    CommandSender sender(ch);
    auto send = std::make_unique<ryn::testing::RecordingSend>();
    send->failure = net::stream::StreamError{net::stream::StreamFailure::stopped_by_peer, 0};
    int failures = 0;
    asio::co_spawn(io, write_control_messages(ch, std::move(send), [&] { ++failures; }), asio::detached);
    ASSERT_TRUE(sender.try_send({1}));
    ryn::testing::run_ready(io);
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(sender.try_send({2}));
    bool sent = true;
    auto try_send = [](const CommandSender& s, bool& out) -> asio::awaitable<void> {
        ControlFrame f(1, 3);
        out = co_await s.send(std::move(f));
    };
    asio::co_spawn(io, try_send(sender, sent), asio::detached);
    ryn::testing::run_ready(io);
    EXPECT_FALSE(sent);
}

TEST(FileErrors, CommandErrorsOfFailedSends) {
    using wire::TransportError;
    auto closed = file_error_to_command_error(TransportError::closed("bağlantı kapalı"));
    EXPECT_EQ(closed.kind, "closed");
    EXPECT_EQ(closed.message, "Bağlantı kesildi.");
    auto big = file_error_to_command_error(TransportError::protocol("mesaj çok büyük: 300000 bayt"));
    EXPECT_EQ(big.kind, "protocol");
    EXPECT_EQ(big.message, "mesaj çok büyük: 300000 bayt");
    auto denied = file_error_to_command_error(TransportError::denied(wire::DenyKind::Busy, "meşgul"));
    EXPECT_EQ(denied.kind, "busy");
}

}  // namespace
}  // namespace ryn::viewer::session
