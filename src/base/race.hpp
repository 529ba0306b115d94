#pragma once
// Waiting with a deadline, or for the first of several events, when the operations waited on are
// transport operations that may not react to cancellation: each runs in a task of its own and
// reports to a channel; the caller stops waiting at the first report or at the deadline. A task
// left behind ends on its own once its operation completes (callers close the connection or
// cancel the lookup, which completes it at once); given a task group, the task runs in it, so
// whoever owns what it uses can join it.

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/task_fault.hpp"
#include "base/task_group.hpp"

namespace ryn::base {

namespace race_detail {
template <class F>
void start(const asio::any_io_executor& ex, TaskGroup* tasks, F task) {
    if (tasks)
        tasks->spawn(ex, std::move(task));
    else
        asio::co_spawn(ex, std::move(task), report_task_faults());
}
}  // namespace race_detail

// Runs `wait` (a function making the race of two waits) as a task on a strand of the caller's
// executor and returns its value. The loser of a race is cancelled from the thread on which the
// winner completed; on an executor served by several threads the loser may be completing at that
// very moment on another one, and both would touch its cancellation slot at once. On one strand
// a completion and a cancellation never overlap.
template <class T, class F>
asio::awaitable<T> race_on_strand(F wait) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
}

// The first of several operations to complete, or the deadline.
class Race {
public:
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

    explicit Race(const asio::any_io_executor& ex, TaskGroup* tasks = nullptr)
        : ex_(ex), tasks_(tasks), ch_(std::make_shared<Channel>(ex, 8)) {}

    // Runs `op` (an awaitable factory) in its own task; reports `index` when it completes.
    template <class F>
    void add(int index, F op) {
        auto ch = ch_;
        race_detail::start(ex_, tasks_, [ch, index, op = std::move(op)]() mutable -> asio::awaitable<void> {
            co_await op();
            ch->try_send(asio::error_code{}, index);
        });
    }

    // The index of the first completed operation, or -1 when the deadline passed first.
    asio::awaitable<int> wait(TaskClock& clock, std::optional<Instant> deadline) {
        using namespace asio::experimental::awaitable_operators;
        auto receive = [this]() -> asio::awaitable<int> {
            auto [ec, i] = co_await ch_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            co_return ec ? -1 : i;
        };
        if (!deadline) co_return co_await receive();
        auto first = [&clock, receive, until = *deadline]() -> asio::awaitable<int> {
            auto r = co_await (receive() || clock.sleep_until(until));
            if (r.index() == 0) co_return std::get<0>(r);
            co_return -1;
        };
        co_return co_await race_on_strand<int>(std::move(first));
    }

private:
    asio::any_io_executor ex_;
    TaskGroup* tasks_;
    std::shared_ptr<Channel> ch_;
};

// The value of `op`, or nothing when `deadline` on `clock` came first.
template <class T>
asio::awaitable<std::optional<T>> until_deadline(TaskClock& clock, Instant deadline, asio::awaitable<T> op,
                                                 TaskGroup* tasks = nullptr) {
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<T>)>;
    const auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex, 1);
    race_detail::start(ex, tasks, [channel, op = std::move(op)]() mutable -> asio::awaitable<void> {
        auto result = std::make_shared<T>(co_await std::move(op));
        channel->try_send(asio::error_code{}, std::move(result));
    });
    auto first = [channel, &clock, deadline]() -> asio::awaitable<std::shared_ptr<T>> {
        using namespace asio::experimental::awaitable_operators;
        auto receive = channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        auto sleep = clock.sleep_until(deadline);
        auto r = co_await (std::move(receive) || std::move(sleep));
        if (r.index() != 0) co_return nullptr;
        auto [ec, value] = std::get<0>(std::move(r));
        if (ec) co_return nullptr;
        co_return value;
    };
    auto value = co_await race_on_strand<std::shared_ptr<T>>(std::move(first));
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

}  // namespace ryn::base
