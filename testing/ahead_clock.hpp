#pragma once
// A task clock that runs with the real one and jumps ahead when a test says so: deadlines that
// the jump passes fire at once, without the test waiting them out.

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/clock.hpp"

namespace ryn::testing {

class AheadTaskClock final : public base::TaskClock {
public:
    base::Instant now() const override { return base::SteadyClock::now() + std::chrono::milliseconds(ahead_ms_.load()); }
    // Sleepers look at the time again every few milliseconds, so a jump reaches them.
    asio::awaitable<void> sleep_until(base::Instant deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (auto left = deadline - now(); left > base::Instant::duration::zero(); left = deadline - now()) {
            timer.expires_after(std::min<base::Instant::duration>(left, std::chrono::milliseconds(10)));
            auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;  // cancelled: the wait is no longer wanted
        }
    }
    void jump(std::chrono::milliseconds by) { ahead_ms_ += by.count(); }

private:
    std::atomic<std::int64_t> ahead_ms_{0};
};

}  // namespace ryn::testing
