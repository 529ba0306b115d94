#pragma once
// A task that can be aborted from any thread, even after the runtime it ran on is gone: its body
// races a stop message, and the race ends the body at its next wait once the message is there.
// What the body throws goes to the task fault hook (base/task_fault.hpp).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <memory>

namespace ryn::base {

class AbortableTask {
public:
    static std::shared_ptr<AbortableTask> start(const asio::any_io_executor& executor, asio::awaitable<void> body);
    void abort();

private:
    using Stop = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    explicit AbortableTask(std::shared_ptr<Stop> stop) : stop_(std::move(stop)) {}
    std::shared_ptr<Stop> stop_;
};

}  // namespace ryn::base
