#pragma once
// The transport's log lines and the session telemetry events. The application installs hooks at
// start-up; before that, transport lines go to standard error and telemetry is not enabled.

#include <functional>
#include <string>

namespace ryn::host {

using LogHook = std::function<void(const std::string& text)>;

// Process-wide; pass an empty function to remove a hook.
void set_transport_log_hook(LogHook hook);
void set_telemetry_hook(LogHook hook);

// One line of the transport: to the hook, else "ryn-transport: " + text on standard error.
void transport_log(const std::string& text);
// One INFO event on target ryn_telemetry; dropped while no telemetry hook is installed.
void telemetry_event(const std::string& message);
bool telemetry_enabled();

}  // namespace ryn::host
