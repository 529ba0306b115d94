/*
 * Pins down the timing parts of the capture loop: a wake signal that one wait consumes, a
 * process-wide count of high-resolution timer holders, and the arithmetic from frame rate to
 * interval to deadline. The waits are measured on the steady clock with wide margins. The deadline
 * cases use fixed offsets, so no sleeping is involved there.
 */
#include "media/pipeline/capture_wake.hpp"

#include <gtest/gtest.h>

#include "media/pipeline/capture_loop.hpp"

namespace ryn::media::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(CaptureWake, SignalsDoNotAccumulate) {
    CaptureWake w;
    w.signal();
    w.signal();
    auto t0 = std::chrono::steady_clock::now();
    w.wait(5s);  // the pending signal ends it at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    t0 = std::chrono::steady_clock::now();
    w.wait(20ms);  // the second signal was not kept
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms);
    w.signal();
    w.wait(0ns);  // a zero wait consumes
    t0 = std::chrono::steady_clock::now();
    w.wait(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms);
}

TEST(CaptureWake, TimerHoldersAreCounted) {
    const auto base = high_resolution_timer_holders();
    begin_high_resolution_timer();
    begin_high_resolution_timer();
    end_high_resolution_timer();
    EXPECT_EQ(high_resolution_timer_holders(), base + 1);
    end_high_resolution_timer();
    // An end without a begin must leave the count at zero. It is tried only when nobody else holds
    // the timer, since otherwise it would release that holder's share.
    if (base == 0) {
        end_high_resolution_timer();
        EXPECT_EQ(high_resolution_timer_holders(), 0u);
    }
}

TEST(FramePacing, IntervalsAndDeadlines) {
    EXPECT_EQ(frame_interval_for(60, true), 16666667ns);
    EXPECT_EQ(frame_interval_for(60, false), 33333333ns);
    EXPECT_EQ(frame_interval_for(0, false), 1s);
    const auto t = CaptureClock::now();
    EXPECT_EQ(next_frame_deadline(t, t + 10ms, 33ms), t + 33ms);
    // The deadline t + 33 ms has passed at t + 50 ms, so the next is 50 + 33 = 83, not the missed
    // grid's 66.
    EXPECT_EQ(next_frame_deadline(t, t + 50ms, 33ms), t + 83ms) << "a late frame restarts the cadence";
}

}  // namespace
}  // namespace ryn::media::pipeline
