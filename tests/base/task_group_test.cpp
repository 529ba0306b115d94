// The joinable task group: a join waits for every task, and a task counts as ended only once
// everything it was made from is gone.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>

#include "base/task_group.hpp"

namespace ryn {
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

}  // namespace
}  // namespace ryn
