#pragma once
// The background check thread "guncelleme-denetimi": a first look 180-360 s after start-up, then
// one every 6-12 hours, waiting in 30 s steps by both the monotonic and the wall clock (so time
// the computer slept counts as soon as the wall clock shows it).

#include <cstdint>
#include <memory>
#include <thread>

#include "updater/updater_config.hpp"

namespace ryn::updater {

// A number from 0 to n, both included, from the system's secure random source.
std::uint64_t random_up_to(std::uint64_t n);

class UpdateCheckThread {
public:
    // Starts the thread with a copy of the configuration; on failure logs
    // "güncelleme denetimi başlatılamadı: " and the error, and runs nothing.
    explicit UpdateCheckThread(UpdaterConfig config);
    ~UpdateCheckThread();  // stops and joins
    UpdateCheckThread(const UpdateCheckThread&) = delete;
    UpdateCheckThread& operator=(const UpdateCheckThread&) = delete;

    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run();
    // Waits `seconds`; false when asked to stop.
    bool wait(std::uint64_t seconds);

    UpdaterConfig config_;
    SleepInterrupt interrupt_;
    std::thread thread_;
};

}  // namespace ryn::updater
