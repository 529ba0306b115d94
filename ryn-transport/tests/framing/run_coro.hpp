#pragma once
// Runs coroutines to completion on a test io_context.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <stdexcept>

namespace ryn::test {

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

template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    spawn_into(io, std::move(task), out);
    io.run();
    io.restart();
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
}

}  // namespace ryn::test
