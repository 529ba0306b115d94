#pragma once
// The capture thread's wake object: waits that end early on any signal (signals do not
// accumulate), and the process-wide count of holders of fine timer resolution.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ryn::media::pipeline {

class CaptureWake {
public:
    // Callable from any thread; at most one signal is kept.
    void signal();
    // Returns when a signal is consumed or `timeout` has passed. A zero timeout only consumes.
    void wait(std::chrono::nanoseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// Fine timer resolution is kept while at least one holder exists. This platform's sleeps are
// already fine-grained, so only the count is kept (for the loop's bookkeeping and tests).
void begin_high_resolution_timer();
void end_high_resolution_timer();
std::uint32_t high_resolution_timer_holders();

}  // namespace ryn::media::pipeline
