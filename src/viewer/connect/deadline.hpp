#pragma once
// Waiting for one piece of work of a connect attempt with a deadline. The work runs as a task of
// its own in the viewer's task group, so that the deadline can abandon it whatever it waits on;
// the caller makes sure an abandoned task ends soon (by closing its connection or cancelling its
// lookup), and the group's join waits for it.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "base/task_group.hpp"

namespace ryn::viewer {

// The work's value, or nothing when the deadline came first.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(TaskGroup& tasks, asio::awaitable<T> work,
                                                std::chrono::nanoseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    using Ch = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
    auto ch = std::make_shared<Ch>(ex, 1);
    tasks.spawn(ex, [ch, work = std::move(work)]() mutable -> asio::awaitable<void> {
        T value = co_await std::move(work);
        ch->try_send(asio::error_code{}, std::move(value));
    });
    asio::steady_timer timer(ex, std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
    auto r = co_await (ch->async_receive(kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) co_return std::nullopt;
    auto [ec, value] = std::get<0>(std::move(r));
    if (ec) co_return std::nullopt;
    co_return std::move(value);
}

}  // namespace ryn::viewer
