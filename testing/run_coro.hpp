#pragma once
// Runs coroutines to completion on a test io_context.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace ryn::testing {

// Starts `task` and stores its result in `out` when it completes.
template <class T>
void spawn_into(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
    asio::co_spawn(
        io,
        [&out, t = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(t)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
}

// Runs the io_context until `task` and everything it started are done; returns the result.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    spawn_into(io, std::move(task), out);
    io.run();
    io.restart();
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
}

// Runs `body(io)` on a fresh io_context; fails the test if it throws or has not finished within
// `limit` (a guard against hangs, not a timing check).
template <class F>
void run_with_limit(F body, std::chrono::seconds limit, const std::string& what = "test coroutine") {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
    });
    asio::steady_timer guard(io, limit);
    guard.async_wait([&](std::error_code ec) {
        if (!ec) io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(done) << what << " did not finish in time";
}

}  // namespace ryn::testing
