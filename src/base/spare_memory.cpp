/*
 * Runs malloc_trim on one background thread, woken through a condition variable. A request sets a
 * flag and queues its callback under the mutex; the loop takes the whole queue at once and works
 * with the mutex released. The thread starts with the first request and is joined when the static
 * object is destroyed.
 */
#include "base/spare_memory.hpp"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ryn::base {
namespace {

class Returner {
public:
    ~Returner() {
        {
            // Changing the flag under the lock keeps the wake-up from falling between the thread's
            // test of its condition and its sleep.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void ask(std::function<void(std::chrono::microseconds)> done) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            asked_ = true;
            if (done) waiting_.push_back(std::move(done));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "ryn-bellek");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return asked_ || stopping_; });
            // Stopping wins over a pending request, whose callbacks are then dropped uncalled.
            if (stopping_) return;
            // Cleared before the trim, so a request made during it sets the flag again. Three such
            // requests lead to one more trim and three callbacks.
            asked_ = false;
            auto done = std::move(waiting_);
            waiting_.clear();
            // Released so that ask() never waits for a trim and a callback may itself ask again.
            lock.unlock();
            const auto start = std::chrono::steady_clock::now();
            ::malloc_trim(0);
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            for (auto& d : done) d(took);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;
    bool stopping_ = false;
    std::vector<std::function<void(std::chrono::microseconds)>> waiting_;
    std::thread thread_;
};

Returner& returner() {
    static Returner r;
    return r;
}

}  // namespace

void return_spare_memory(std::function<void(std::chrono::microseconds)> done) { returner().ask(std::move(done)); }

}  // namespace ryn::base
