#pragma once
// A plain thread whose end can be awaited with a deadline, without blocking a runtime thread. Its
// body's result is kept; a body that threw ends as faulted, its exception handed to the fault
// handler the starter gives.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ryn::base {

// What runs around a thread's body on the thread; either may be empty.
struct ThreadHooks {
    void (*prepare)() = nullptr;  // first thing, before the body
    // With the thread's name and what its body threw.
    void (*fault)(const std::string& name, std::exception_ptr error) = nullptr;
};

class AwaitableThread {
public:
    struct Outcome {
        std::atomic<bool> ended{false};
        bool faulted = false;
        bool result = false;
    };
    // The thread named `name` (cut to the 15 bytes Linux keeps), running `body`; nothing, with
    // the reason in `error`, when no thread could be started.
    static std::optional<AwaitableThread> start(const char* name, std::function<bool()> body, std::string& error,
                                                ThreadHooks hooks = {});
    AwaitableThread(AwaitableThread&&) = default;
    AwaitableThread& operator=(AwaitableThread&&) = default;
    // A thread nobody waited for keeps running on its own.
    ~AwaitableThread();

    std::thread thread;
    std::shared_ptr<Outcome> outcome;

private:
    AwaitableThread() = default;
};

// Waits for the thread's end, looking every `poll`; its result when it ended in time without a
// fault, nothing otherwise (the thread is then left to run on its own).
asio::awaitable<std::optional<bool>> join_with_deadline(AwaitableThread thread, std::chrono::milliseconds limit,
                                                        std::chrono::milliseconds poll);

}  // namespace ryn::base
