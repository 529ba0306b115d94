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
#include <vector>

#include "base/clock.hpp"
#include "base/watch.hpp"

namespace ryn::base {

// An asynchronous mutex that grants the lock in the order it was requested. Waiters queue as
// senders on a channel of capacity 1; the channel serves them first come, first served.
class AsyncMutex {
public:
    explicit AsyncMutex(std::size_t permits = 1) : token_(asio::system_executor(), permits) {}

    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    asio::awaitable<Guard> lock() {
        co_await token_.async_send(asio::error_code{}, true, asio::use_awaitable);
        co_return Guard(this);
    }

private:
    void unlock() { token_.try_receive([](asio::error_code, bool) {}); }
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> token_;
};

// The same with several permits, still granted in arrival order.
using AsyncSemaphore = AsyncMutex;

}  // namespace ryn::base
