#pragma once
// A group of tasks that can be joined: whoever owns what the tasks use waits for them all to end
// before letting it go. A task counts as ended only once its coroutine frame, its arguments and the
// function object it was made from are destroyed, so a join never returns while any of them could
// still touch a channel, a cell or a connection. An exception a task ends with goes to the task
// fault handler (naming the place that started the task) before the task counts as ended, so a
// join that has returned has also seen every fault reported.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <source_location>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/task_fault.hpp"

namespace ryn::base {

class TaskGroup {
public:
    TaskGroup() : state_(std::make_shared<State>()) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` (an awaitable, or a function object that makes one) on `executor`.
    template <class Task>
    void spawn(const asio::any_io_executor& executor, Task task,
               SourcePlace where = SourcePlace::current()) {
        state_->enter();
        auto body = run(state_, std::move(task), where);
        asio::co_spawn(executor, std::move(body), report_task_faults(where));
    }

    // Completes once no task of the group is running (at once when none is).
    asio::awaitable<void> join() {
        auto signal = state_->wait_slot(co_await asio::this_coro::executor);
        if (!signal) co_return;
        (void)co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }

    std::size_t running() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

private:
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    struct State {
        mutable std::mutex mutex;
        std::size_t count = 0;
        std::vector<std::shared_ptr<Signal>> joiners;

        void enter() {
            std::lock_guard lock(mutex);
            ++count;
        }
        void leave() {
            std::vector<std::shared_ptr<Signal>> wake;
            {
                std::lock_guard lock(mutex);
                if (--count == 0) wake.swap(joiners);
            }
            for (auto& s : wake) s->try_send(asio::error_code{}, true);
        }
        std::shared_ptr<Signal> wait_slot(const asio::any_io_executor& ex) {
            std::lock_guard lock(mutex);
            if (count == 0) return nullptr;
            joiners.push_back(std::make_shared<Signal>(ex, 1));
            return joiners.back();
        }
    };

    struct Leave {
        std::shared_ptr<State> state;
        ~Leave() { state->leave(); }
    };

    template <class Task>
    static asio::awaitable<void> run(std::shared_ptr<State> state, Task task, SourcePlace where) {
        Leave leave{state};
        std::exception_ptr fault;
        try {
            // The task and whatever it was made from end inside this scope, before `leave`.
            Task owned = std::move(task);
            if constexpr (std::is_same_v<Task, asio::awaitable<void>>) {
                co_await std::move(owned);
            } else {
                auto made = owned();
                co_await std::move(made);
            }
        } catch (...) {
            fault = std::current_exception();
        }
        report_task_fault(fault, where);
    }

    std::shared_ptr<State> state_;
};

}  // namespace ryn::base
