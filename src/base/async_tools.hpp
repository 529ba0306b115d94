#pragma once
// Small asynchronous helpers of the host's tasks: a lock granted in request order (the session's
// control writer), a watch cell (flags and states other tasks wait on), and the task clock whose
// sleeps tests replace with virtual time.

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

#include "base/host_time.hpp"

namespace ryn::host {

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

// A watch cell: one writer, any number of readers that can wait for the next change.
template <class T>
class WatchCell : public std::enable_shared_from_this<WatchCell<T>> {
public:
    static std::shared_ptr<WatchCell> create(T initial) { return std::shared_ptr<WatchCell>(new WatchCell(std::move(initial))); }

    void set(T v) {
        std::lock_guard lock(mu_);
        value_ = std::move(v);
        ++version_;
        wake_locked();
    }
    template <class F>
    void modify(F&& f) {
        std::lock_guard lock(mu_);
        f(value_);
        ++version_;
        wake_locked();
    }
    // The writer is gone: waiters see the last value and stop waiting.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        wake_locked();
    }
    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    std::pair<T, std::uint64_t> get_versioned() const {
        std::lock_guard lock(mu_);
        return {value_, version_};
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Waits until the version differs from `seen` (true) or the cell is closed without a newer
    // value (false).
    asio::awaitable<bool> changed_since(std::uint64_t seen) {
        auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mu_);
            if (version_ != seen) co_return true;
            if (closed_) co_return false;
            waiters_.push_back(signal);
        }
        co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        std::lock_guard lock(mu_);
        co_return version_ != seen;
    }
    // Waits until the predicate holds for the value (checked at once and after each change).
    template <class P>
    asio::awaitable<T> wait_for(P pred) {
        for (;;) {
            auto [v, ver] = get_versioned();
            if (pred(v)) co_return v;
            if (!co_await changed_since(ver)) co_return get();
        }
    }

private:
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    explicit WatchCell(T v) : value_(std::move(v)) {}
    void wake_locked() {
        for (auto& w : waiters_)
            if (auto s = w.lock()) s->try_send(asio::error_code{}, true);
        waiters_.clear();
    }
    mutable std::mutex mu_;
    T value_;
    std::uint64_t version_ = 0;
    bool closed_ = false;
    std::vector<std::weak_ptr<Signal>> waiters_;
};

// The clock of the host's tasks. The real one sleeps on timers; tests use virtual time.
class TaskClock {
public:
    virtual ~TaskClock() = default;
    virtual Instant now() const = 0;
    virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
    asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + std::chrono::duration_cast<Instant::duration>(d)); }
    NowFn now_fn() const {
        return [this] { return now(); };
    }
};

class RealTaskClock final : public TaskClock {
public:
    Instant now() const override { return SteadyClock::now(); }
    asio::awaitable<void> sleep_until(Instant deadline) override {
        asio::steady_timer t(co_await asio::this_coro::executor, deadline);
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
};

std::shared_ptr<TaskClock> real_task_clock();

}  // namespace ryn::host
