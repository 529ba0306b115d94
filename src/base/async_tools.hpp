#pragma once
// Small asynchronous helpers of the host's tasks: a lock granted in request order (the session's
// control writer). The watch cell and the task clock have files of their own (watch.hpp,
// clock.hpp); they come with this one since the tasks that take the lock also wait and sleep.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/watch.hpp"

namespace ryn::base {

// An asynchronous mutex that grants the lock in the order it was requested, without blocking a
// thread; it can also be tried without waiting. Waiters queue as senders on a channel of capacity
// 1; the channel serves them first come, first served. The channel belongs to no runtime (the
// process-wide system executor runs nothing of it; waiters resume on their own executors), so the
// mutex may outlive the runtime its waiters ran on.
class AsyncMutex {
public:
    explicit AsyncMutex(std::size_t permits = 1) : token_(asio::system_executor(), permits) {}

    // Holds one permit until it is released or goes; an empty guard holds none.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = o.m_;
                o.m_ = nullptr;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) m_->unlock();
            m_ = nullptr;
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    asio::awaitable<Guard> lock() {
        co_await token_.async_send(asio::error_code{}, true, asio::use_awaitable);
        co_return Guard(this);
    }
    // A permit when one is free right now; nothing otherwise.
    std::optional<Guard> try_lock() {
        if (!token_.try_send(asio::error_code{}, true)) return std::nullopt;
        return Guard(this);
    }

private:
    void unlock() { token_.try_receive([](asio::error_code, bool) {}); }
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> token_;
};

// The same with several permits, still granted in arrival order.
using AsyncSemaphore = AsyncMutex;

}  // namespace ryn::base
