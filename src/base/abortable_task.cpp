#include "base/abortable_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include "base/task_fault.hpp"

namespace ryn::base {

namespace {

asio::awaitable<void> run_until_stopped(std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>> stop,
                                        asio::awaitable<void> body) {
    using namespace asio::experimental::awaitable_operators;
    auto stopped = stop->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto race = std::move(body) || std::move(stopped);
    (void)co_await std::move(race);
}

}  // namespace

std::shared_ptr<AbortableTask> AbortableTask::start(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    // Aborts may come after the runtime is gone: the channel is not tied to it.
    auto stop = std::make_shared<Stop>(asio::system_executor(), 1);
    auto task = std::shared_ptr<AbortableTask>(new AbortableTask(stop));
    auto running = run_until_stopped(std::move(stop), std::move(body));
    // The stop races the body's own waits: on one strand, so that the stop's cancellation of the
    // body never meets a wait of the body completing on another runtime thread.
    asio::co_spawn(asio::make_strand(executor), std::move(running), report_task_faults());
    return task;
}

void AbortableTask::abort() { stop_->try_send(asio::error_code{}, true); }

}  // namespace ryn::base
