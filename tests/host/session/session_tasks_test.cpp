/*
 * Runs the background tasks of a host session one at a time against fakes: bitrate adaptation,
 * input status, cursor forwarding and the periodic log line. Each test spawns a task, changes the
 * counters, watch or sample it reads, advances the virtual clock and looks at the calls recorded
 * by the fake control stream. A failed control write is the usual way to end a task, which shows
 * in the finished flag.
 */
#include "host/session/session_tasks.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "testing/host/host_session_fakes.hpp"

using namespace std::chrono_literals;
using namespace ryn::host::session;
using namespace ryn::testing;

namespace {

// The fakes share one virtual clock, so time moves for the task and for its surroundings together.
struct TasksTest : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<VirtualTaskClock> clock = std::make_shared<VirtualTaskClock>();
    std::shared_ptr<ScriptedVideoSource> video = std::make_shared<ScriptedVideoSource>();
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(clock);
    std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>(clock);
    std::shared_ptr<VideoSendCounters> counters = std::make_shared<VideoSendCounters>();
    bool finished = false;

    // Wraps the task so that its return sets finished, then polls so that it runs up to its first
    // wait before spawn returns. Changes made after spawn are therefore seen at the task's next
    // wake-up, not at its first.
    void spawn(asio::awaitable<void> task) {
        asio::co_spawn(io, [this, t = std::move(task)]() mutable -> asio::awaitable<void> {
            co_await std::move(t);
            finished = true;
        }, asio::detached);
        io.restart();
        io.poll();
    }
};

TEST_F(TasksTest, BitrateCutsUnderCongestionAndRecoversInSteps) {
    std::vector<std::string> lines;
    ryn::base::install_log_sinks({.event = [&](ryn::base::LogLevel, std::string_view target, std::string_view l) {
        // Keeps telemetry lines alone, since the checks below go by index and other log output
        // would shift it.
        if (target == ryn::base::kTelemetryTarget) lines.emplace_back(l);
    }});
    video->counters.bitrate = 8000000;
    spawn(adapt_video_bitrate(video, link, control, counters, clock));
    EXPECT_TRUE(video->targets.empty());  // first tick: nothing congested, no statistics yet
    EXPECT_EQ(control->count("stats"), 0u);

    // 400000 of 1000000 microseconds is a 40 % share, which counts as congestion. The limit
    // becomes three quarters of the configured rate: 8000000 * 0.75 = 6000000.
    counters->wait_us = 400000;  // 40 % of the next second spent waiting
    clock->run_for(io, 1s);
    ASSERT_EQ(video->targets.size(), 1u);
    EXPECT_EQ(video->targets[0], std::optional<std::uint32_t>(6000000));
    EXPECT_EQ(control->count("stats"), 1u);  // the first statistics go out at the second tick
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "görüntü bit hızı sınırı: 6000 kbit/sn (bekleme payı %40, kayıp %0.0)");

    // Three good seconds per 15 % step, then back to the configured rate.
    clock->run_for(io, 3s);
    ASSERT_EQ(video->targets.size(), 2u);
    EXPECT_EQ(video->targets[1], std::optional<std::uint32_t>(6900000));
    clock->run_for(io, 3s);
    EXPECT_EQ(video->targets.back(), std::optional<std::uint32_t>(7935000));
    clock->run_for(io, 3s);
    EXPECT_EQ(video->targets.back(), std::nullopt);

    // Packet loss above 5 % (with at least 50 packets) is congestion too.
    link->base.packets_sent += 100;
    // 10 lost of 100 sent is 100 per mille, twice the threshold. With no limit in force, the cut
    // starts from 8000000 again and gives 6000000.
    link->base.packets_lost += 10;
    clock->run_for(io, 1s);
    EXPECT_EQ(video->targets.back(), std::optional<std::uint32_t>(6000000));
    auto& last = std::get<VideoStatsFigures>(control->calls.back().payload);
    EXPECT_EQ(last.loss_permille, std::optional<std::uint16_t>(100));

    // The next statistics cannot be written, and that ends the task.
    control->fail = true;
    clock->run_for(io, 1s);
    EXPECT_TRUE(finished);
    ryn::base::install_log_sinks({});
}

TEST_F(TasksTest, DroppedFramesReachTheStatistics) {
    video->counters.bitrate = 8000000;
    spawn(adapt_video_bitrate(video, link, control, counters, clock));
    // Set after the first tick, so both counts land in the first statistics: 3 dropped by the
    // sender plus 2 by the source make 5. The task also sets the sender's count back to zero, so
    // the same frames are not reported twice.
    counters->dropped_frames = 3;
    video->counters.chunks_dropped = 2;
    clock->run_for(io, 1s);
    ASSERT_EQ(control->count("stats"), 1u);
    EXPECT_EQ(std::get<VideoStatsFigures>(control->calls.back().payload).skipped, std::optional<std::uint32_t>(5));
    EXPECT_EQ(counters->dropped_frames.load(), 0u);
}

TEST_F(TasksTest, InputStatusSendsTheNewestStateAtMostEvery250ms) {
    auto watch = InputStatusWatch::create(InputState{true, ""});
    spawn(forward_input_status(watch, control, clock));
    EXPECT_EQ(control->count("input"), 0u);  // ok with no reason at the start: nothing to send
    watch->set({false, "Masaüstü-Kilitli_9 secure_desktop"});
    io.restart();
    io.poll();
    ASSERT_EQ(control->count("input"), 1u);
    auto p = std::get<std::pair<bool, std::string>>(control->calls.back().payload);
    EXPECT_FALSE(p.first);
    // Only lowercase ASCII letters and underscores survive: the capitals, the non-ASCII letters,
    // the hyphen, the digit and the space are removed.
    EXPECT_EQ(p.second, "asastilitli_secure_desktop");
    clock->advance(50ms);
    // Three states within the 250 ms pause: the first two are overwritten and never sent. The last
    // goes out once 50 + 200 ms have passed, its 40 letters cut to 32.
    watch->set({false, std::string(40, 'a')});
    watch->set({true, ""});
    watch->set({false, std::string(40, 'b')});
    io.restart();
    io.poll();
    EXPECT_EQ(control->count("input"), 1u);
    clock->run_for(io, 200ms);
    ASSERT_EQ(control->count("input"), 2u);
    p = std::get<std::pair<bool, std::string>>(control->calls.back().payload);
    EXPECT_EQ(p.second, std::string(32, 'b'));
    // Closing the watch ends the task without a failed write.
    watch->close();
    clock->run_for(io, 1s);
    EXPECT_TRUE(finished);
}

TEST_F(TasksTest, CursorTaskWritesChangesAndStopsOnAFailedWrite) {
    std::vector<std::uint8_t> px(16, 200);
    video->cursor_sample = ryn::media::cursor::CursorSample{
        std::make_shared<const ryn::media::cursor::CursorBitmap>(*ryn::media::cursor::CursorBitmap::create(px, 2, 2, 0, 0)),
        ryn::media::cursor::CursorPosition{0.25f, 0.75f}, true};
    spawn(forward_cursor(video, control, clock));
    ASSERT_EQ(control->count("cursor"), 1u);
    // The first tick yields a shape and a position, and both travel in one control call.
    EXPECT_EQ(std::get<std::vector<CursorMsg>>(control->calls[0].payload).size(), 2u);
    clock->run_for(io, 100ms);
    EXPECT_EQ(control->count("cursor"), 1u);  // nothing moved
    // The cursor has to move as well: an unchanged sample causes no write, so the failure would go
    // unnoticed and the task would run on.
    video->cursor_sample->position = ryn::media::cursor::CursorPosition{0.5f, 0.5f};
    control->fail = true;
    clock->run_for(io, 20ms);
    EXPECT_TRUE(finished);
}

TEST_F(TasksTest, MinuteLineWithoutVideo) {
    std::vector<std::string> lines;
    ryn::base::install_log_sinks({.event = [&](ryn::base::LogLevel, std::string_view target, std::string_view l) {
        if (target == ryn::base::kTelemetryTarget) lines.emplace_back(l);
    }});
    spawn(log_session_periodically(link, clock));
    clock->run_for(io, 59s);
    EXPECT_TRUE(lines.empty());
    // 59 + 61 s make 120 s, hence one line at each full minute.
    clock->run_for(io, 61s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("oturum: gidiş-dönüş", 0), 0u);
    ryn::base::install_log_sinks({});
}

}  // namespace
