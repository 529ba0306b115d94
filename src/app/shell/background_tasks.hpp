#pragma once
// The shell's own task: every 2 s it looks whether a fault was caught since the last look and
// turns it into an audit row and a notice for the page.

// Standard headers first: asio picks its allocation functions from the library's configuration.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "app/shell/app_state.hpp"

namespace ryn::app::shell {

class FaultWatcher {
public:
    virtual ~FaultWatcher() = default;
    // Ends the watcher; its pending wait completes at once, so the runtime can run dry.
    virtual void stop() = 0;
};

// `notify` gets the notice (kind, message) on the runtime's thread.
std::shared_ptr<FaultWatcher> start_fault_watcher(
    asio::io_context& runtime, std::shared_ptr<AppState> state,
    std::function<void(const std::string& kind, const std::string& message)> notify,
    std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace ryn::app::shell
