#pragma once
// The one clock interface of the program's timed tasks: the real one sleeps on the executor's
// timers; tests use virtual time (testing/virtual_clock.hpp). Code without a coroutine to sleep in
// reads the same clock through now_fn().

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

#include "base/host_time.hpp"

namespace ryn::base {

class TaskClock {
public:
    virtual ~TaskClock() = default;
    virtual Instant now() const = 0;
    virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
    asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + std::chrono::duration_cast<Instant::duration>(d)); }
    NowFn now_fn() const {
        return [this] { return now(); };
    }
};

class RealTaskClock final : public TaskClock {
public:
    Instant now() const override { return SteadyClock::now(); }
    asio::awaitable<void> sleep_until(Instant deadline) override {
        asio::steady_timer t(co_await asio::this_coro::executor, deadline);
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
};

// The program's one real clock. Defined here rather than in a source file: the base library is
// also built by compilers that cannot compile coroutines, for code that never waits.
inline std::shared_ptr<TaskClock> real_task_clock() {
    static const std::shared_ptr<TaskClock> clock = std::make_shared<RealTaskClock>();
    return clock;
}

}  // namespace ryn::base
