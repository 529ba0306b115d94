/*
 * Runs blocking jobs away from an asio event loop and checks how their outcome gets back to the
 * coroutine that awaits them. run_blocking takes a pool executor and hands back the job's value or
 * exception, while run_blocking_for takes a time limit and answers only whether the job ended
 * within it. The coroutines are driven by run_until_done on a local io_context. State shared with
 * a job is captured by reference where the job ends before the wait does, and copied or held by
 * shared pointers where it may outlive the wait.
 */
#include "base/blocking_work.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/run_coro.hpp"

namespace ryn::base {
namespace {

using namespace std::chrono_literals;

// A value without a default: the hand-off must not need one.
struct Token {
    explicit Token(int v) : value(v) {}
    int value;
};

TEST(RunBlocking, TheWorkRunsOnThePoolAndTheCallerResumesOnItsOwnThreadWithTheValue) {
    asio::io_context io;
    asio::thread_pool pool(1);
    const auto caller = std::this_thread::get_id();
    // Written on the pool's thread and read once the await has finished, so no lock is needed.
    std::thread::id worker;
    auto task = [&]() -> asio::awaitable<int> {
        Token token = co_await run_blocking(pool.get_executor(), [&] {
            worker = std::this_thread::get_id();
            return Token(7);
        });
        EXPECT_EQ(std::this_thread::get_id(), caller);
        // A void job has no value to give back, so it leaves a mark instead: 7 + 1 makes the 8
        // expected below.
        int ran = 0;
        co_await run_blocking(pool.get_executor(), [&] { ran = 1; });
        co_return token.value + ran;
    };
    EXPECT_EQ(testing::run_until_done(io, task()), 8);
    EXPECT_NE(worker, caller);
    pool.join();
}

TEST(RunBlocking, WhatTheWorkThrowsReachesTheCaller) {
    asio::io_context io;
    asio::thread_pool pool(1);
    auto task = [&]() -> asio::awaitable<std::string> {
        std::string caught;
        try {
            (void)co_await run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        // The text is appended to the first one, so the final string shows that both exceptions
        // arrived and in which order.
        try {
            co_await run_blocking(pool.get_executor(), [] { throw std::runtime_error("void too"); });
        } catch (const std::runtime_error& e) {
            caught += std::string(", ") + e.what();
        }
        co_return caught;
    };
    EXPECT_EQ(testing::run_until_done(io, task()), "disk gone, void too");
    pool.join();
}

TEST(RunBlockingFor, TrueWhenTheWorkEndsInTimeThrowingOrNotFalseWhenTheLimitComesFirst) {
    struct Case {
        const char* name;
        bool throws;
        bool slow;
        bool expected;
    } cases[] = {{"quick", false, false, true}, {"throws", true, false, true}, {"too slow", false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Captured by value, since the slow job is still running when the wait gives up and must
        // not refer to the loop's locals.
        auto work = [c, released, ended] {
            if (c.slow) released.wait();
            // Set before the throw, so the throwing case also shows that its job ran.
            ended->store(true);
            if (c.throws) throw std::runtime_error("refused");
        };
        // The limit is what the slow case waits for; the quick ones end long before it.
        const auto limit = c.slow ? 50ms : 60s;
        EXPECT_EQ(testing::run_until_done(io, run_blocking_for(work, limit)), c.expected);
        if (c.slow) {
            // Left behind, the job runs on alone; its end finds its wait gone with the runtime.
            EXPECT_FALSE(ended->load());
            release->set_value();
            ASSERT_TRUE(testing::eventually([&] { return ended->load(); }, 5s));
        } else {
            EXPECT_TRUE(ended->load());
        }
    }
}

TEST(RunBlockingFor, AGivenRunnerRunsTheJob) {
    asio::io_context io;
    std::thread runner_thread;
    int handed = 0;
    JobRunner runner = [&](std::function<void()> job) {
        ++handed;
        // Good for one job only: assigning to a thread that is still joinable terminates the
        // program.
        runner_thread = std::thread(std::move(job));
    };
    std::thread::id worker;
    EXPECT_TRUE(testing::run_until_done(io, run_blocking_for([&] { worker = std::this_thread::get_id(); }, 60s, runner)));
    ASSERT_TRUE(runner_thread.joinable());
    // Read before the join, which leaves the thread object with an empty id.
    const auto expected = runner_thread.get_id();
    runner_thread.join();
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(worker, expected);
}

}  // namespace
}  // namespace ryn::base
