#include "base/async_tools.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "testing/run_coro.hpp"

using namespace std::chrono_literals;

namespace {

// Lets every ready handler run, so that waiters that could proceed have done so.
asio::awaitable<void> settle() {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The access-code check runs under a two-permit semaphore: two checks at once, the third waits
// until one of them finishes, and waiters are served in the order they asked.
TEST(AsyncSemaphore, TwoPermitsThenWaitersInArrivalOrder) {
    ryn::testing::run_with_limit([](asio::io_context& io) -> asio::awaitable<void> {
        ryn::base::AsyncSemaphore checks{2};
        std::vector<int> entered;
        std::vector<std::optional<ryn::base::AsyncSemaphore::Guard>> held(4);
        for (int i = 0; i < 4; ++i) {
            asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
                auto guard = co_await checks.lock();
                entered.push_back(i);
                held[i].emplace(std::move(guard));
            }, asio::detached);
            co_await settle();
        }
        EXPECT_EQ(entered, (std::vector<int>{0, 1}));

        held[1].reset();
        co_await settle();
        EXPECT_EQ(entered, (std::vector<int>{0, 1, 2}));

        held[0].reset();
        co_await settle();
        EXPECT_EQ(entered, (std::vector<int>{0, 1, 2, 3}));
        held[2].reset();
        held[3].reset();
    }, 10s, "semaphore test");
}

// Hosting control's lock: tried without waiting at exit, held across a take-over and given back
// by hand; a waiter queued behind the holder is served before any later try.
TEST(AsyncMutex, TriedWithoutWaitingReleasedByHandAndHandedToTheWaiterFirst) {
    ryn::testing::run_with_limit([](asio::io_context& io) -> asio::awaitable<void> {
        ryn::base::AsyncMutex lock;
        auto first = lock.try_lock();
        EXPECT_TRUE(first.has_value());
        EXPECT_FALSE(lock.try_lock().has_value());

        bool waiter_in = false;
        std::optional<ryn::base::AsyncMutex::Guard> waiter_guard;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            waiter_guard.emplace(co_await lock.lock());
            waiter_in = true;
        }, asio::detached);
        co_await settle();
        EXPECT_FALSE(waiter_in);

        first->release();
        first->release();  // a second release gives back nothing more
        co_await settle();
        EXPECT_TRUE(waiter_in);
        EXPECT_FALSE(lock.try_lock().has_value());

        // A guard moved onto another gives back what that one held first.
        ryn::base::AsyncMutex other;
        ryn::base::AsyncMutex::Guard moved = *other.try_lock();
        EXPECT_FALSE(other.try_lock().has_value());
        moved = std::move(*waiter_guard);
        EXPECT_TRUE(other.try_lock().has_value());
        EXPECT_FALSE(lock.try_lock().has_value());
        moved.release();
        EXPECT_TRUE(lock.try_lock().has_value());
    }, 10s, "mutex test");
}

}  // namespace
