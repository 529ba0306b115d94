#include "base/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ryn::base {
namespace {

using namespace std::chrono_literals;

TEST(WatchCell, AThreadReceiverSeesEachNewValueOnce) {
    auto watch = WatchCell<int>::create(1);
    WatchReceiver<int> rx(watch);
    EXPECT_FALSE(rx.wait_changed(0ns));
    watch->set(2);
    EXPECT_TRUE(rx.wait_changed(0ns));
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.wait_changed(1ms));
}

TEST(WatchCell, ClosingEndsAThreadsWaitAtOnce) {
    auto watch = WatchCell<int>::create(0);
    const auto seen = watch->version();
    std::thread closer([&] {
        std::this_thread::sleep_for(10ms);
        watch->close();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(watch->wait_changed(seen, 60s), seen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    closer.join();
    EXPECT_TRUE(watch->closed());
}

// A value set while a waiting thread is between its check and its sleep must still wake it: every
// round the writer sets a value just as the waiter starts waiting, at a slightly different moment
// each time, and the waiter gives the wake-up far longer than it could ever need. A lost wake-up
// shows as a wait that ran to its time-out.
TEST(WatchCell, AValueSetAsAThreadGoesToSleepWakesIt) {
    constexpr int kRounds = 20000;
    constexpr auto kPatience = 20s;
    auto watch = WatchCell<int>::create(0);
    std::atomic<int> ready{-1};
    std::atomic<bool> missed{false};
    std::thread writer([&] {
        for (int round = 0; round < kRounds && !missed; ++round) {
            while (ready.load(std::memory_order_acquire) != round && !missed) {
            }
            // Spread the change over the few hundred nanoseconds around the waiter's check.
            std::atomic<int> spin{0};
            while (spin.fetch_add(1, std::memory_order_relaxed) < (round * 7) % 200) {
            }
            watch->set(round + 1);
        }
    });
    WatchReceiver<int> rx(watch);
    for (int round = 0; round < kRounds; ++round) {
        ready.store(round, std::memory_order_release);
        const auto start = std::chrono::steady_clock::now();
        while (rx.borrow() != round + 1) {
            if (!rx.wait_changed(kPatience) && rx.borrow() != round + 1) break;
        }
        if (std::chrono::steady_clock::now() - start >= kPatience) {
            missed = true;
            ADD_FAILURE() << "round " << round << ": the waiter slept until its time-out";
            break;
        }
        ASSERT_EQ(rx.borrow(), round + 1);
    }
    writer.join();
}

}  // namespace
}  // namespace ryn::base
