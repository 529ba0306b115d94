/*
 * Runs a function on a named thread of its own and lets a coroutine wait a limited time for its
 * end. The thread and its starter share one Outcome: the thread writes its result or fault there
 * and sets ended last, and the joining coroutine polls ended before it reads the rest. A body that
 * hangs therefore delays the waiter only until the limit, and the thread is then let go.
 */
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <system_error>

#include "app/crash/fault_hook.hpp"
#include "app/hosting/live_hosting_control.hpp"

namespace ryn::app::hosting {

std::optional<SharingThread> SharingThread::start(const char* name, std::function<bool()> body, std::string& error) {
    SharingThread t;
    t.outcome = std::make_shared<Outcome>();
    try {
        // The thread holds its own reference to the outcome, so it can still write there after
        // being detached and after the SharingThread is gone.
        t.thread = std::thread([outcome = t.outcome, body = std::move(body), name = std::string(name)]() mutable {
            // Linux keeps 15 bytes of a thread's name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            crash::install_alt_signal_stack();
            try {
                outcome->result = body();
            } catch (...) {
                // An exception that left the thread's function would end the whole process, so it
                // becomes a flag and a report.
                outcome->faulted = true;
                crash::report_fault(name, crash::exception_payload(std::current_exception()));
            }
            body = nullptr;  // what the body held goes before the end is announced
            outcome->ended.store(true);
        });
    } catch (const std::system_error& e) {
        error = e.what();
        return std::nullopt;
    }
    return t;
}

SharingThread::~SharingThread() {
    // A thread nobody waited for keeps running on its own; it only holds what it shares.
    if (thread.joinable()) thread.detach();
}

asio::awaitable<std::optional<bool>> join_thread_with_deadline(SharingThread t, std::chrono::milliseconds limit,
                                                               std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (t.outcome->ended.load()) {
            // Setting ended is the body's last step, so this join waits only for the thread to
            // exit.
            if (t.thread.joinable()) t.thread.join();
            // A fault and a timeout look the same to the caller: both give an empty optional.
            if (t.outcome->faulted) co_return std::nullopt;
            co_return t.outcome->result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (t.thread.joinable()) t.thread.detach();
            co_return std::nullopt;
        }
        timer.expires_after(poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace ryn::app::hosting
