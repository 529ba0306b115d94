/*
 * Runs update checks on a thread of its own: a random wait, one check, a log line if its reply
 * carries an error, then a longer random wait. The waits and stop() share one interrupt, and the
 * loop ends when a wait finds it set. stop() then joins, so a check already under way is finished
 * first.
 */
#include "updater/check_loop.hpp"

#include <pthread.h>
#include <sodium.h>

#include <exception>
#include <system_error>

#include "logs/text_log.hpp"
#include "updater/update_check.hpp"

namespace ryn::updater {

std::uint64_t random_up_to(std::uint64_t n) {
    if (sodium_init() < 0) return 0;
    // The bound is exclusive and 32 bits wide, so n + 1 must fit: n = 180 passes 181 and yields 0
    // to 180.
    if (n < 0xFFFFFFFFull) return randombytes_uniform(static_cast<std::uint32_t>(n + 1));
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    // For UINT64_MAX, n + 1 would wrap to 0 and the modulo would divide by zero.
    return n == UINT64_MAX ? v : v % (n + 1);
}

UpdateCheckThread::UpdateCheckThread(UpdaterConfig config) : config_(std::move(config)) {
    if (!config_.clock) config_.clock = system_updater_clock();
    try {
        thread_ = std::thread([this] {
            // The thread is "guncelleme-denetimi"; Linux keeps 15 bytes of a name.
            pthread_setname_np(pthread_self(), "guncelleme-dene");
            run();
        });
    } catch (const std::system_error& e) {
        logs::log_line(logs::kAppLog, std::string("güncelleme denetimi başlatılamadı: ") + e.what());
    }
}

UpdateCheckThread::~UpdateCheckThread() { stop(); }

void UpdateCheckThread::stop() {
    interrupt_.interrupt();
    // Not joinable when the thread never started or was already joined, so a second stop(), as
    // from the destructor, does nothing here.
    if (thread_.joinable()) thread_.join();
}

bool UpdateCheckThread::wait(std::uint64_t seconds) {
    UpdaterClock& clock = *config_.clock;
    const auto start = clock.steady_now();
    const std::int64_t wall_deadline = clock.unix_seconds() + static_cast<std::int64_t>(seconds);
    for (;;) {
        if (interrupt_.stopped()) return false;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start).count();
        if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= seconds) return true;
        // Either clock can end the wait, so a wall clock set back does not prolong it.
        if (clock.unix_seconds() >= wall_deadline) return true;
        clock.sleep_for(std::chrono::seconds(30), &interrupt_);
    }
}

void UpdateCheckThread::run() {
    std::uint64_t delay = 180 + random_up_to(180);
    for (;;) {
        if (!wait(delay)) return;
        std::optional<UpdateCheckReply> reply;
        try {
            reply = background_update_check(config_, true);
        } catch (...) {
            // A fault inside one check must not end the thread: the claim is given back.
            try {
                config_.shared->change_and_publish([](UpdaterShared::Fields& f) {
                    // Only a status still showing a running check is reset; another one stays as
                    // it is.
                    if (f.state.status == UpdateStatus::denetleniyor) f.state.status = UpdateStatus::bosta;
                });
            } catch (...) {
            }
        }
        if (reply && reply->error) logs::log_line(logs::kAppLog, "güncelleme denetimi: " + *reply->error);
        delay = 21600 + random_up_to(21600);
    }
}

}  // namespace ryn::updater
