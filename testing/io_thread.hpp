#pragma once
// An io_context driven by a thread of its own, for tests whose network work must go on while
// the test thread waits, looks at state or moves a virtual clock.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace ryn::testing {

class IoThread {
public:
    IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() { join(); }

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts `task`; the returned flag turns true when it has ended (normally or not).
    template <class Awaitable>
    std::shared_ptr<std::atomic<bool>> spawn(Awaitable task) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(io_, std::move(task), [done](std::exception_ptr) { *done = true; });
        return done;
    }

    // Ends the thread once no work is left (every task must have been told to stop). Transport
    // work may linger a little (connections draining after their close); after 10 s the loop is
    // stopped.
    void join() {
        if (!thread_.joinable()) return;
        guard_.reset();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!io_.stopped() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!io_.stopped()) io_.stop();
        thread_.join();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace ryn::testing
