#include "base/race.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "testing/virtual_clock.hpp"

namespace ryn::base {
namespace {

using namespace std::chrono_literals;

// An operation that takes `d` of the clock's time and then yields 7.
asio::awaitable<int> takes(TaskClock& clock, Duration d) {
    co_await clock.sleep_for(d);
    co_return 7;
}

TEST(UntilDeadline, TheValueInTimeElseNothingAndTheAbandonedTaskStaysInItsGroup) {
    struct Case {
        Duration work;
        std::optional<int> expected;
    } cases[] = {{1s, 7}, {2s - 1ms, 7}, {3s, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.work.count());
        asio::io_context io;
        testing::VirtualTaskClock clock;
        TaskGroup tasks;
        std::optional<std::optional<int>> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            got = co_await until_deadline(clock, clock.now() + 2s, takes(clock, c.work), &tasks);
        }, asio::detached);
        clock.run_for(io, 2s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected);
        // Left behind, the operation still counts in the group until it ends.
        EXPECT_EQ(tasks.running(), c.expected ? 0u : 1u);
        clock.run_for(io, 2s);
        EXPECT_EQ(tasks.running(), 0u);
    }
}

TEST(Race, FirstToCompleteOrMinusOneAtTheDeadline) {
    asio::io_context io;
    testing::VirtualTaskClock clock;
    TaskGroup tasks;
    std::optional<int> first, none;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        Race race(io.get_executor(), &tasks);
        race.add(0, [&]() -> asio::awaitable<void> { co_await clock.sleep_for(3s); });
        race.add(1, [&]() -> asio::awaitable<void> { co_await clock.sleep_for(1s); });
        first = co_await race.wait(clock, clock.now() + 2s);
        Race late(io.get_executor(), &tasks);
        late.add(0, [&]() -> asio::awaitable<void> { co_await clock.sleep_for(5s); });
        none = co_await late.wait(clock, clock.now() + 1s);
    }, asio::detached);
    clock.run_for(io, 10s);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(none, -1);
    EXPECT_EQ(tasks.running(), 0u);
}

// Races whose operation and deadline end at the same moment, on an executor served by several
// threads: the loser is cancelled while it may be completing on another thread. Meant for the
// sanitizer build, which reports any overlap of the two on the loser's cancellation slot.
TEST(Race, SimultaneousEndsOnSeveralThreadsStaySound) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    RealTaskClock clock;
    constexpr int kRounds = 6000;
    std::atomic<int> finished{0};
    for (int i = 0; i < kRounds; ++i) {
        asio::co_spawn(io, [&clock, &finished]() -> asio::awaitable<void> {
            Race race(co_await asio::this_coro::executor);
            race.add(0, []() -> asio::awaitable<void> { co_return; });
            (void)co_await race.wait(clock, clock.now());
            (void)co_await until_deadline(clock, clock.now(), takes(clock, Duration::zero()));
            ++finished;
        }, asio::detached);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (finished.load() < kRounds && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(finished.load(), kRounds);
    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ryn::base
