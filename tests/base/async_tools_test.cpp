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

}  // namespace
