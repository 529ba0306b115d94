#pragma once
// Sharing back on after an update that was installed while it ran: a task 2 s after start-up
// (whether to resume is the updater's start-up work to decide).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "app/shell/app_state.hpp"

namespace ryn::app::shell {

// After `delay`, starts sharing; success and failure are logged, audited or told to the page.
// Nothing happens once the application is exiting; the returned function cancels the wait.
std::function<void()> start_resume_after_update(asio::io_context& runtime, std::shared_ptr<AppState> state,
                               std::function<void(const std::string& tip, const std::string& message)> notify,
                               std::chrono::milliseconds delay = std::chrono::seconds(2));

}  // namespace ryn::app::shell
