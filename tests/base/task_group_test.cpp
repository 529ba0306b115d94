// The joinable task group: a join waits for every task, a task counts as ended only once
// everything it was made from is gone, and the exception a task ends with reaches the fault hook.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "base/task_group.hpp"
#include "testing/task_fault_recorder.hpp"

namespace ryn::base {
namespace {

using Gate = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

asio::awaitable<void> wait_for(std::shared_ptr<Gate> gate) {
    (void)co_await gate->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

// Records, when destroyed, whether the group's join had already come back.
struct Witness {
    bool* joined;
    bool* destroyed_after_join;
    ~Witness() {
        if (joined && *joined) *destroyed_after_join = true;
    }
};

TEST(TaskGroup, JoinWaitsForEveryTaskAndReturnsAtOnceWhenNoneRuns) {
    asio::io_context io;
    TaskGroup group;
    bool joined = false;
    asio::co_spawn(io, group.join(), [&](std::exception_ptr) { joined = true; });
    io.run();
    io.restart();
    EXPECT_TRUE(joined);  // nothing running

    auto first = std::make_shared<Gate>(io, 1);
    auto second = std::make_shared<Gate>(io, 1);
    group.spawn(io.get_executor(), wait_for(first));
    group.spawn(io.get_executor(), [second]() -> asio::awaitable<void> { co_await wait_for(second); });
    joined = false;
    asio::co_spawn(io, group.join(), [&](std::exception_ptr) { joined = true; });
    io.poll();
    EXPECT_EQ(group.running(), 2u);
    EXPECT_FALSE(joined);
    first->try_send(asio::error_code{}, true);
    io.poll();
    EXPECT_EQ(group.running(), 1u);
    EXPECT_FALSE(joined);
    second->try_send(asio::error_code{}, true);
    io.run();
    EXPECT_EQ(group.running(), 0u);
    EXPECT_TRUE(joined);
}

TEST(TaskGroup, WhatATaskWasMadeFromIsGoneBeforeTheJoinReturns) {
    struct Case {
        const char* name;
        bool throws;
    };
    for (const Case c : {Case{"ends normally", false}, Case{"ends with an exception", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        TaskGroup group;
        bool joined = false;
        bool destroyed_after_join = false;
        auto gate = std::make_shared<Gate>(io, 1);
        auto witness = std::make_shared<Witness>(Witness{&joined, &destroyed_after_join});
        // The function object holds the only reference to the witness.
        group.spawn(io.get_executor(), [gate, witness = std::move(witness), throws = c.throws]() -> asio::awaitable<void> {
            co_await wait_for(gate);
            if (throws) throw std::runtime_error("task failed");
        });
        asio::co_spawn(io, group.join(), [&](std::exception_ptr) { joined = true; });
        io.poll();
        gate->try_send(asio::error_code{}, true);
        io.run();
        EXPECT_TRUE(joined);
        EXPECT_FALSE(destroyed_after_join);
        EXPECT_EQ(group.running(), 0u);
    }
}

// An exception a task ends with is handed to the fault hook, naming where the task was started,
// before the task counts as ended: a join that has returned has seen it reported. Tasks that end
// normally, or by the cancellation they were asked for, report nothing, and the group goes on
// with its other tasks.
TEST(TaskGroup, AnExceptionATaskEndsWithReachesTheFaultHookBeforeTheJoinReturns) {
    ryn::testing::TaskFaultRecorder faults;
    asio::io_context io;
    TaskGroup group;
    auto gate = std::make_shared<Gate>(io, 1);
    bool other_ended = false;
    const unsigned spawned_at = __LINE__ + 1;
    group.spawn(io.get_executor(), [gate]() -> asio::awaitable<void> {
        co_await wait_for(gate);
        throw std::runtime_error("görev düştü");
    });
    group.spawn(io.get_executor(), [&other_ended]() -> asio::awaitable<void> {
        other_ended = true;
        co_return;
    });
    asio::steady_timer timer(io, std::chrono::hours(1));
    group.spawn(io.get_executor(), [&timer]() -> asio::awaitable<void> { co_await timer.async_wait(asio::use_awaitable); });
    std::size_t seen_at_join = 0;
    asio::co_spawn(io, group.join(), [&](std::exception_ptr) { seen_at_join = faults.seen().size(); });
    io.poll();
    EXPECT_TRUE(other_ended);
    EXPECT_TRUE(faults.seen().empty());
    timer.cancel();  // the waiting task ends by its cancellation
    gate->try_send(asio::error_code{}, true);
    io.run();
    const auto seen = faults.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].what, "görev düştü");
    EXPECT_NE(seen[0].file.find("task_group_test.cpp"), std::string::npos) << seen[0].file;
    EXPECT_EQ(seen[0].line, spawned_at);
    EXPECT_EQ(seen_at_join, 1u);
    EXPECT_EQ(group.running(), 0u);
}

}  // namespace
}  // namespace ryn::base
