#pragma once
// Blocking work handed off the runtime's threads, the caller resumed once it is done: on a pool
// the caller names (`run_blocking`), or through a runner, with a limit on the wait
// (`run_blocking_for`). A wait never blocks a runtime thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace ryn::base {

namespace detail {
// The job itself, a named coroutine: g++ 12 destroys the parameters of an immediately called
// lambda coroutine twice. A value is carried in an optional, which the completion can make empty
// without the value's type having a default.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking_value(std::shared_ptr<F> work) {
    co_return (*work)();
}
template <class F>
asio::awaitable<void> blocking_void(std::shared_ptr<F> work) {
    (*work)();
    co_return;
}
}  // namespace detail

// Runs `work()` on `pool` and resumes the caller with its value. What `work` throws is thrown to
// the caller, and so is the pool's refusal to run it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F work) {
    using R = std::invoke_result_t<F&>;
    auto shared = std::make_shared<F>(std::move(work));
    if constexpr (std::is_void_v<R>) {
        // Named first: g++ 12 destroys a coroutine built inside the co_await expression twice.
        auto job = detail::blocking_void(std::move(shared));
        co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    } else {
        auto job = detail::blocking_value(std::move(shared));
        std::optional<R> out = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
        // A job that ended without throwing always carries its value.
        co_return std::move(*out);
    }
}

// Starts a job somewhere off the runtime's threads.
using JobRunner = std::function<void(std::function<void()>)>;

// Runs `work` through `runner` (on a thread of its own when there is none) and resumes when the
// work has ended or `limit` has passed, whichever comes first: true when it ended in time. What
// the work throws ends it like a return and goes nowhere; false too when no thread could be
// started. A job that outlives its wait, or the runtime, runs on alone and holds only what it
// captured.
asio::awaitable<bool> run_blocking_for(std::function<void()> work, std::chrono::milliseconds limit,
                                       JobRunner runner = {});

}  // namespace ryn::base
