#pragma once
// Waiting for the first of several events when some of them are transport operations that may
// not react to cancellation: each waits in a task of its own and reports to one channel; the
// caller stops waiting at the first report or at the deadline. The tasks left behind end on their
// own once their operation completes (every path closes the connection soon after).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <optional>

#include "base/async_tools.hpp"

namespace ryn::host {

class Race {
public:
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

    explicit Race(const asio::any_io_executor& ex) : ex_(ex), ch_(std::make_shared<Channel>(ex, 8)) {}

    // Runs `op` (an awaitable factory) in its own task; reports `index` when it completes.
    template <class F>
    void add(int index, F op) {
        auto ch = ch_;
        asio::co_spawn(
            ex_,
            [ch, index, op = std::move(op)]() mutable -> asio::awaitable<void> {
                co_await op();
                ch->try_send(asio::error_code{}, index);
            },
            asio::detached);
    }

    // The index of the first completed operation, or -1 when the deadline passed first.
    asio::awaitable<int> wait(TaskClock& clock, std::optional<Instant> deadline) {
        using namespace asio::experimental::awaitable_operators;
        auto receive = [this]() -> asio::awaitable<int> {
            auto [ec, i] = co_await ch_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            co_return ec ? -1 : i;
        };
        if (!deadline) co_return co_await receive();
        auto r = co_await (receive() || clock.sleep_until(*deadline));
        if (r.index() == 0) co_return std::get<0>(r);
        co_return -1;
    }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<Channel> ch_;
};

}  // namespace ryn::host
