#pragma once
// Virtual time for tests of the host's timed tasks: sleeps wait until the test moves the clock,
// and run_until_idle() jumps from one pending deadline to the next whenever every task of the
// io_context is blocked, so minutes of timers run in microseconds and always in the same order.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>

#include "base/clock.hpp"

namespace ryn::testing {

class VirtualTaskClock final : public base::TaskClock {
public:
    explicit VirtualTaskClock(base::Instant start = base::Instant{} + std::chrono::hours(10000)) : now_(start) {}

    base::Instant now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }

    asio::awaitable<void> sleep_until(base::Instant deadline) override {
        auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mu_);
            if (deadline <= now_) co_return;
            sleepers_.emplace(deadline, signal);
        }
        co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }

    void advance(base::Duration d) { advance_to(now() + std::chrono::duration_cast<base::Instant::duration>(d)); }

    void advance_to(base::Instant t) {
        std::lock_guard lock(mu_);
        if (t > now_) now_ = t;
        wake_locked();
    }

    // Jumps to the earliest pending deadline; false when nothing sleeps.
    bool advance_to_next() {
        std::lock_guard lock(mu_);
        while (!sleepers_.empty() && sleepers_.begin()->second.expired()) sleepers_.erase(sleepers_.begin());
        if (sleepers_.empty()) return false;
        if (sleepers_.begin()->first > now_) now_ = sleepers_.begin()->first;
        wake_locked();
        return true;
    }

    // Runs ready work, then moves time forward, until `until` is reached, `done` holds, or
    // nothing is left to do.
    template <class Done>
    void run_until(asio::io_context& io, base::Instant until, Done done) {
        for (;;) {
            io.restart();
            io.poll();
            if (done()) return;
            {
                std::lock_guard lock(mu_);
                while (!sleepers_.empty() && sleepers_.begin()->second.expired()) sleepers_.erase(sleepers_.begin());
                if (sleepers_.empty() || sleepers_.begin()->first > until) {
                    if (until > now_) now_ = until;
                    wake_locked();
                    io.restart();
                    io.poll();
                    return;
                }
            }
            advance_to_next();
        }
    }
    void run_for(asio::io_context& io, base::Duration d) {
        run_until(io, now() + std::chrono::duration_cast<base::Instant::duration>(d), [] { return false; });
    }

private:
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    void wake_locked() {
        for (auto it = sleepers_.begin(); it != sleepers_.end() && it->first <= now_;) {
            if (auto s = it->second.lock()) s->try_send(asio::error_code{}, true);
            it = sleepers_.erase(it);
        }
    }
    mutable std::mutex mu_;
    base::Instant now_;
    std::multimap<base::Instant, std::weak_ptr<Signal>> sleepers_;
};

}  // namespace ryn::testing
