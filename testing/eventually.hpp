#pragma once
// Waiting in tests for something another thread or task brings about: poll a condition until it
// holds or a deadline of real time passes, looking once more at the deadline so a condition that
// came true during the last pause is not missed. The blocking form sleeps the calling thread; the
// coroutine form waits on a timer of its own executor, so the tasks it waits for keep running.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

namespace ryn::testing {

// Suspends the calling coroutine for `d` without holding its thread.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` every `step` for at most `limit`, blocking the calling thread.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

// Polls `pred` every `step` for at most `limit` from within a coroutine.
template <class P>
asio::awaitable<bool> co_eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                                    std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) co_return true;
        co_await sleep_for(step);
    }
    co_return pred();
}

}  // namespace ryn::testing
