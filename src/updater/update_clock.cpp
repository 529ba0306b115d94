/*
 * Supplies the real clock: steady time for deadlines, wall time for stamps, and sleeps that an
 * interrupt can cut short.
 */
#include "updater/update_clock.hpp"

#include <thread>

#include "logs/utc_time.hpp"

namespace ryn::updater {

namespace {
class SystemClock final : public UpdaterClock {
public:
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_seconds() override { return logs::unix_seconds_now(); }
    void sleep_for(std::chrono::milliseconds d, SleepInterrupt* interrupt) override {
        if (interrupt) {
            // An interrupt triggered beforehand returns at once, because its flag is tested before
            // waiting.
            interrupt->wait_for(d);
        } else {
            std::this_thread::sleep_for(d);
        }
    }
};
}  // namespace

std::shared_ptr<UpdaterClock> system_updater_clock() {
    // Built once, on first use; the static keeps it alive after callers drop their pointers.
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace ryn::updater
