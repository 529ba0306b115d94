#include "base/abortable_task.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace ryn::base {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;

// Aborting a task while its own waits complete on the other threads of the runtime: the stop
// and the body's waits must not meet on the body's cancellation slot. Meant for the sanitizer
// build, which reports such an overlap.
TEST(AbortableTask, AbortingWhileTheBodyWakesOnOtherThreadsStaysSound) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    constexpr int kRounds = 1500;
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kRounds; ++i) {
        auto body = [](std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
            struct Count {
                std::shared_ptr<std::atomic<int>> n;
                ~Count() { ++*n; }
            } count{std::move(ended)};
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (;;) {
                timer.expires_after(0ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        };
        auto task = AbortableTask::start(io.get_executor(), body(ended));
        std::this_thread::yield();
        task->abort();
    }
    EXPECT_TRUE(eventually([&] { return ended->load() == kRounds; }, 120s)) << ended->load();
    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ryn::base
