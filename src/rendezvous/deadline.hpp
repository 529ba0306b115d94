#pragma once
// Waiting for a transport operation with a deadline on an injectable clock. The operation runs
// in a task of its own (QUIC operations do not all react to cancellation) and hands its result
// over a channel; when the deadline comes first the caller goes on and the task ends by itself
// once its operation completes (callers close the connection, which completes it at once).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "base/async_tools.hpp"

namespace ryn::rendezvous {

using Clock = host::TaskClock;
using Instant = host::Instant;
using Duration = host::Duration;

template <class T>
asio::awaitable<std::optional<T>> until_deadline(Clock& clock, Instant deadline, asio::awaitable<T> op) {
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<T>)>;
    const auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex, 1);
    auto task = [channel, op = std::move(op)]() mutable -> asio::awaitable<void> {
        auto result = std::make_shared<T>(co_await std::move(op));
        channel->try_send(asio::error_code{}, std::move(result));
    };
    asio::co_spawn(ex, std::move(task), asio::detached);
    using namespace asio::experimental::awaitable_operators;
    auto receive = channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto sleep = clock.sleep_until(deadline);
    auto first = co_await (std::move(receive) || std::move(sleep));
    if (first.index() != 0) co_return std::nullopt;
    auto [ec, value] = std::get<0>(std::move(first));
    if (ec || !value) co_return std::nullopt;
    co_return std::move(*value);
}

// The real clock (timers of the executor).
inline std::shared_ptr<Clock> steady_clock() { return std::make_shared<host::RealTaskClock>(); }

// Whole seconds of a duration, for texts.
inline long long whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace ryn::rendezvous
