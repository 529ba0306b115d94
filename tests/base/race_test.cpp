#include "base/race.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "testing/virtual_clock.hpp"

namespace ryn::host {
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
        VirtualTaskClock clock;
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
    VirtualTaskClock clock;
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

}  // namespace
}  // namespace ryn::host
