#pragma once
// The body of the thread "ryn-girdi": applies each remote input batch through the injector,
// records presses in the held-input table, tells the local user and the viewer why input does
// not work, retries stuck releases for a bounded time, and at its end releases what may still be
// held and says whether something may remain stuck.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bounded_queue.hpp"
#include "host/input/injector.hpp"
#include "host/input/input_notice.hpp"
#include "host/session/session_tasks.hpp"

namespace ryn::host::input {

struct InputControl {
    std::atomic<std::uint64_t> sessions_ended{0};
    std::atomic<bool> stop{false};
};

struct InputCommand {
    struct SessionEnded {};
    struct Stop {};
    std::variant<std::vector<wire::InputEvent>, SessionEnded, Stop> what;
};
using InputCommandQueue = base::BoundedQueue<InputCommand>;

// Why remote input is refused, as the viewer learns it through the input status watch.
class InputBlockState {
public:
    explicit InputBlockState(std::shared_ptr<host::session::InputStatusWatch> watch) : watch_(std::move(watch)) {}
    void set_reason(std::optional<std::string> code);
    void set_capture_failed(bool failed);
    // Recomputes the status and sends it when it changed.
    void refresh();
    const std::shared_ptr<host::session::InputStatusWatch>& watch() const { return watch_; }

private:
    std::mutex mutex_;
    std::optional<std::string> reason_;
    std::atomic<bool> capture_failed_{false};
    std::shared_ptr<host::session::InputStatusWatch> watch_;
};

struct InputWorkerContext {
    std::shared_ptr<InputBlockState> block;
    std::shared_ptr<InputCommandQueue> commands;
    std::shared_ptr<std::atomic<bool>> capture_available;
    std::shared_ptr<InputControl> control;
    platform::input::InputBackend* backend = nullptr;
    MonitorTarget target;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(const std::string&)> log;
    // The program's side, called on the worker's thread: an audit row "girdi_engellendi" with
    // this detail; the notice shown to the local user set (or, with nothing, cleared) without
    // publishing; the state of sharing published after it.
    std::function<void(const std::string&)> audit;
    std::function<void(std::optional<InputNotice>)> record_notice;
    std::function<void()> publish;
};

// Sets the stop flag, then offers Stop without waiting.
void request_input_stop(InputControl& control, InputCommandQueue& commands);
// Counts a session's end, then offers SessionEnded without waiting.
void notify_input_session_end(InputControl& control, InputCommandQueue& commands);

// True when remote inputs may still be held after the worker ended.
bool run_input_worker(InputWorkerContext context);

std::string_view input_block_message(std::string_view code);

}  // namespace ryn::host::input
