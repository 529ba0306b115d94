#pragma once
// The clocks the updater waits by, injectable so that tests never sleep for real.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ryn::updater {

// Ends a sleep early when the sleeper is asked to stop.
class SleepInterrupt {
public:
    void interrupt() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Waits `d` on the real clock; true when interrupted.
    bool wait_for(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, d, [this] { return stopped_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

class UpdaterClock {
public:
    virtual ~UpdaterClock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    // Wall-clock Unix seconds; 0 before 1970.
    virtual std::int64_t unix_seconds() = 0;
    // Sleeps `d`, or less when `interrupt` (optional) is triggered.
    virtual void sleep_for(std::chrono::milliseconds d, SleepInterrupt* interrupt = nullptr) = 0;
};

std::shared_ptr<UpdaterClock> system_updater_clock();

}  // namespace ryn::updater
