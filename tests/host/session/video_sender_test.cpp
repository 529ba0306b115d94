#include "host/session/video_sender.hpp"

#include <gtest/gtest.h>

#include "testing/host/host_session_fakes.hpp"

using namespace std::chrono_literals;
using namespace ryn::base;
using namespace ryn::host::session;
using namespace ryn::testing;

namespace {

struct SenderTest : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<VirtualTaskClock> clock = std::make_shared<VirtualTaskClock>();
    std::shared_ptr<ScriptedVideoSource> video = std::make_shared<ScriptedVideoSource>();
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(clock);
    std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>(clock);
    std::shared_ptr<VideoSendCounters> counters = std::make_shared<VideoSendCounters>();
    bool finished = false;

    void start() {
        VideoSenderDeps d{video, link, control, counters, clock};
        asio::co_spawn(io, [this, d]() -> asio::awaitable<void> {
            co_await send_video_stream(d, video->info);
            finished = true;
        }, asio::detached);
        settle();
    }
    void settle() {
        io.restart();
        io.poll();
    }
    void run(Duration d) { clock->run_for(io, d); }
    FakeVideoStream& stream(std::size_t i = 0) { return *link->streams.at(i); }
    // Offers a chunk and lets the sender take it.
    void feed(std::size_t size, bool key) {
        ASSERT_EQ(video->push(size, key), ryn::media::source::SendOutcome::sent);
        settle();
    }
};

TEST_F(SenderTest, AnnouncesThenWritesRecords) {
    start();
    ASSERT_EQ(control->calls.size(), 1u);
    EXPECT_EQ(control->calls[0].what, "start");
    EXPECT_EQ(std::get<ryn::media::source::VideoInfo>(control->calls[0].payload), video->info);
    ASSERT_EQ(link->streams.size(), 1u);
    EXPECT_EQ(stream().priority, 1);
    feed(100, true);
    feed(0, false);  // a zero-length chunk is a bare header
    feed(7, false);
    auto recs = stream().records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].length, 100u);
    EXPECT_EQ(recs[0].flags, 1);
    EXPECT_EQ(recs[1].length, 0u);
    EXPECT_EQ(recs[2].flags, 0);
    EXPECT_EQ(stream().bytes.size(), 100u + 7u + 15u);
    EXPECT_EQ(counters->dropped_frames.load(), 0u);
}

TEST_F(SenderTest, OversizedFrameIsDroppedAndResyncsOnAKeyFrame) {
    start();
    feed(ryn::wire::kVideoMaxPayload, true);  // exactly 8 MiB is written
    feed(ryn::wire::kVideoMaxPayload + 1, true);
    EXPECT_EQ(counters->dropped_frames.load(), 1u);
    EXPECT_EQ(video->key_frame_requests, 1);
    feed(10, false);  // waiting for a key frame: dropped, request throttled
    feed(10, false);
    EXPECT_EQ(counters->dropped_frames.load(), 3u);
    EXPECT_EQ(video->key_frame_requests, 1);
    clock->advance(1s);
    feed(10, false);
    EXPECT_EQ(video->key_frame_requests, 2);
    feed(20, true);
    feed(30, false);
    auto recs = stream().records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].length, 20u);
    EXPECT_EQ(recs[2].length, 30u);
}

TEST_F(SenderTest, StalledViewerDropsFramesAndResyncsOnKeyFrame) {
    start();
    feed(100, true);
    link->write_delay = 300ms;  // the link hardly takes anything
    link->count_sent = false;
    feed(100, false);  // header and payload take 300 ms each
    feed(100, false);  // queued behind the slow write, then discarded by the stall wait
    run(600ms);        // block total 600 ms: stall wait
    const int before = video->key_frame_requests;
    // Chunks offered during the stall wait are discarded and not counted as dropped.
    feed(100, false);
    feed(100, false);
    EXPECT_EQ(counters->dropped_frames.load(), 0u);
    run(3s);  // no progress at all: two quiet ticks end the wait
    EXPECT_EQ(video->key_frame_requests, before + 1);
    link->write_delay = 0ms;
    link->count_sent = true;
    feed(100, false);  // delta while awaiting the key frame: dropped
    EXPECT_EQ(counters->dropped_frames.load(), 1u);
    feed(100, true);
    feed(100, false);
    auto recs = stream().records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].flags, 1);
    EXPECT_EQ(recs[3].flags, 0);
}

TEST_F(SenderTest, DrainWaitCountsTheWaitingTime) {
    start();
    link->count_sent = false;  // nothing leaves: unsent grows
    feed(70000, true);
    ASSERT_EQ(video->push(10, false), ryn::media::source::SendOutcome::sent);
    run(600ms);
    // The sender waited ~500 ms before taking the next frame.
    EXPECT_GE(counters->wait_us.load(), 500000u);
    EXPECT_LE(counters->wait_us.load(), 504000u);
    EXPECT_EQ(stream().records().size(), 2u);
}

TEST_F(SenderTest, ShortLivedStreamsAreReopenedAfterGrowingDelays) {
    start();
    std::vector<Duration> gaps;
    for (int i = 0; i < 4; ++i) {
        const Instant ended = clock->now();
        video->end_stream();
        settle();
        EXPECT_EQ(control->calls.back().what, "stop");
        clock->run_until(io, clock->now() + 10s, [&] { return link->streams.size() == std::size_t(i + 2); });
        gaps.push_back(clock->now() - ended);
    }
    EXPECT_EQ(gaps, (std::vector<Duration>{1s, 1s, 5s, 5s}));
    EXPECT_TRUE(stream(0).finished);
    // A stream that lived 10 s resets the count.
    run(10s);
    const Instant ended = clock->now();
    video->end_stream();
    settle();
    clock->run_until(io, clock->now() + 10s, [&] { return link->streams.size() == 6u; });
    EXPECT_EQ(clock->now() - ended, 1s);
    EXPECT_EQ(control->count("start"), 6u);
}

TEST_F(SenderTest, ClosedConnectionEndsWithoutVideoStop) {
    start();
    link->closed = true;
    video->end_stream();
    settle();
    run(10s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(control->count("stop"), 0u);
}

TEST_F(SenderTest, FailedOpenSendsStopAndEnds) {
    link->open_fails = true;
    start();
    EXPECT_TRUE(finished);
    EXPECT_EQ(control->count("stop"), 1u);
}

TEST_F(SenderTest, FailedStartEndsSilently) {
    control->fail = true;
    start();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(link->streams.empty());
}

}  // namespace
