/*
 * Runs bodies on named threads and waits for them with a deadline, covering a body that returns,
 * one that throws and one that outlasts the wait. The hooks write into one shared record under its
 * mutex, and the tests read it after the join. The join helper drives the wait on its own
 * io_context and yields the body's result, or nothing after a fault or a missed deadline.
 */
#include "base/awaitable_thread.hpp"

#include <pthread.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/run_coro.hpp"

namespace ryn::base {
namespace {

using namespace std::chrono_literals;

// What the hooks saw; hooks are plain functions, so they report here.
struct Seen {
    std::mutex mutex;
    int prepared = 0;
    std::thread::id prepared_on;
    std::string fault_name;
    std::string fault_what;
};
// One instance for the whole process, so its values carry over from test to test and from round to
// round.
Seen& seen() {
    static Seen s;
    return s;
}
void record_prepare() {
    std::lock_guard lock(seen().mutex);
    ++seen().prepared;
    seen().prepared_on = std::this_thread::get_id();
}
void record_fault(const std::string& name, std::exception_ptr error) {
    std::lock_guard lock(seen().mutex);
    seen().fault_name = name;
    // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach the
    // message.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        seen().fault_what = e.what();
    }
}

std::optional<bool> join(AwaitableThread thread, std::chrono::milliseconds limit) {
    asio::io_context io;
    return testing::run_until_done(io, join_with_deadline(std::move(thread), limit, 1ms));
}

TEST(AwaitableThread, TheBodysResultWhenItEndsInTimeOnAThreadOfItsNameAfterThePreparation) {
    for (bool result : {true, false}) {
        SCOPED_TRACE(result);
        std::string error;
        std::string name;
        std::thread::id body_on;
        ThreadHooks hooks;
        hooks.prepare = &record_prepare;
        hooks.fault = &record_fault;
        // The counter is cumulative, so the check below compares against this starting value
        // instead of expecting 1.
        const int prepared_before = seen().prepared;
        // The body writes name and body_on by reference, so they are read after the join has
        // delivered its result.
        auto thread = AwaitableThread::start("ryn-a-very-long-thread-name", [&] {
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
            body_on = std::this_thread::get_id();
            return result;
        }, error, hooks);
        ASSERT_TRUE(thread) << error;
        EXPECT_EQ(join(std::move(*thread), 60s), result);
        // Linux limits a thread name to 15 characters plus the terminating zero, so the longer
        // name arrives cut.
        EXPECT_EQ(name, "ryn-a-very-long");
        std::lock_guard lock(seen().mutex);
        EXPECT_EQ(seen().prepared, prepared_before + 1);
        // Equal ids show that the preparation ran on the new thread itself, not on the one calling
        // start.
        EXPECT_EQ(seen().prepared_on, body_on);
    }
}

TEST(AwaitableThread, ABodyThatThrowsEndsAsFaultedAndItsExceptionReachesTheFaultHookUnderTheThreadsName) {
    std::string error;
    ThreadHooks hooks;
    hooks.fault = &record_fault;
    auto thread = AwaitableThread::start("ryn-olay", []() -> bool { throw std::runtime_error("queue broken"); }, error,
                                         hooks);
    ASSERT_TRUE(thread) << error;
    EXPECT_EQ(join(std::move(*thread), 60s), std::nullopt);
    std::lock_guard lock(seen().mutex);
    EXPECT_EQ(seen().fault_name, "ryn-olay");
    EXPECT_EQ(seen().fault_what, "queue broken");
}

TEST(AwaitableThread, PastTheDeadlineTheWaitEndsWithNothingAndTheThreadRunsOnAlone) {
    std::string error;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Captured by value, because the thread goes on after join has given up on it and must hold
    // its own share of both objects.
    auto thread = AwaitableThread::start("ryn-slow", [released, finished] {
        released.wait();
        finished->store(true);
        return true;
    }, error);
    ASSERT_TRUE(thread) << error;
    // Fetched before the thread is moved into join, so the test can still watch how the body ends.
    auto outcome = thread->outcome;
    EXPECT_EQ(join(std::move(*thread), 20ms), std::nullopt);
    EXPECT_FALSE(outcome->ended.load());
    // The body blocks until this point, so the 20 ms deadline above is certain to pass first.
    release.set_value();
    // Left alone, it still ends and says so.
    ASSERT_TRUE(testing::eventually([&] { return outcome->ended.load(); }, 5s));
    // The body sets finished before it returns, so once ended is seen both this flag and the
    // result must be there.
    EXPECT_TRUE(finished->load());
    EXPECT_TRUE(outcome->result);
}

}  // namespace
}  // namespace ryn::base
