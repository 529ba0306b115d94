/*
 * Runs a body on its own thread and lets a coroutine wait for its end by polling. The thread and
 * its owner share an Outcome through a shared pointer, so either may go first. The thread fills it
 * in and the waiter reads it once the end is flagged.
 */
#include "base/awaitable_thread.hpp"

#include <pthread.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace ryn::base {

std::optional<AwaitableThread> AwaitableThread::start(const char* name, std::function<bool()> body, std::string& error,
                                                      ThreadHooks hooks) {
    AwaitableThread t;
    t.outcome = std::make_shared<Outcome>();
    try {
        t.thread = std::thread([outcome = t.outcome, body = std::move(body), name = std::string(name), hooks]() mutable {
            // Linux keeps 15 bytes of a thread's name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            // Both hooks run outside the try, so neither may throw: an exception leaving a
            // thread's function ends the process.
            if (hooks.prepare != nullptr) hooks.prepare();
            try {
                outcome->result = body();
            } catch (...) {
                outcome->faulted = true;
                if (hooks.fault != nullptr) hooks.fault(name, std::current_exception());
            }
            body = nullptr;  // what the body held goes before the end is announced
            // Stored last: result and faulted are plain fields, readable by another thread only
            // after it has seen this flag.
            outcome->ended.store(true);
        });
    } catch (const std::system_error& e) {
        error = e.what();
        return std::nullopt;
    }
    return t;
}

AwaitableThread::~AwaitableThread() {
    // It only holds what it shares.
    if (thread.joinable()) thread.detach();
}

asio::awaitable<std::optional<bool>> join_with_deadline(AwaitableThread t, std::chrono::milliseconds limit,
                                                        std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (t.outcome->ended.load()) {
            if (t.thread.joinable()) t.thread.join();
            if (t.outcome->faulted) co_return std::nullopt;
            co_return t.outcome->result;
        }
        // Checked after the end flag, so even a zero limit gets one look. With limit 100 ms and
        // poll 30 ms, it gives up at about 120 ms.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (t.thread.joinable()) t.thread.detach();
            co_return std::nullopt;
        }
        timer.expires_after(poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace ryn::base
