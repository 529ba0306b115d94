/*
 * Implements a one-flag wake-up and, independently, a process-wide count of timer holders, each
 * behind its own mutex.
 */
#include "media/pipeline/capture_wake.hpp"

namespace ryn::media::pipeline {

void CaptureWake::signal() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_all();
}

void CaptureWake::wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    // The flag is tested before sleeping, so a signal sent before the wait ends it at once and
    // spurious wake-ups do not.
    if (timeout > std::chrono::nanoseconds::zero()) cv_.wait_for(lock, timeout, [&] { return signalled_; });
    signalled_ = false;
}

namespace {
std::mutex timer_mutex;
std::uint32_t timer_holders = 0;
}  // namespace

void begin_high_resolution_timer() {
    std::lock_guard lock(timer_mutex);
    ++timer_holders;
}

void end_high_resolution_timer() {
    std::lock_guard lock(timer_mutex);
    // An unmatched end leaves 0 instead of wrapping the unsigned count.
    if (timer_holders > 0) --timer_holders;
}

std::uint32_t high_resolution_timer_holders() {
    std::lock_guard lock(timer_mutex);
    return timer_holders;
}

}  // namespace ryn::media::pipeline
