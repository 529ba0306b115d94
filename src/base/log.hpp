#pragma once
// The one way out for the log output of the program's components: events (level, target, text),
// session telemetry and the network's lines (transport and rendezvous client). The program
// installs its sinks once at start. Until then, and wherever none is installed (tests, tools),
// WARN and ERROR events and every event on the telemetry target go to standard error, a network
// line goes there prefixed "ryn-transport: ", and telemetry is not collected. Never fails.

#include <functional>
#include <string_view>

namespace ryn::base {

enum class LogLevel { debug, info, warn, error };

inline constexpr std::string_view kTelemetryTarget = "ryn_telemetry";

struct LogSinks {
    // Every event, of any level and target: the sink chooses what it keeps.
    std::function<void(LogLevel level, std::string_view target, std::string_view text)> event = {};
    // One line of the transport or of the rendezvous client.
    std::function<void(std::string_view line)> network = {};
};

// Replaces the sinks process-wide; an empty member falls back to its default, so LogSinks{}
// restores the defaults. Thread-safe: a line under way finishes with the sinks it started with.
void install_log_sinks(LogSinks sinks);

void log_event(LogLevel level, std::string_view target, std::string_view text);
// One INFO event on the telemetry target; dropped while no event sink is installed.
void log_telemetry(std::string_view text);
// Whether telemetry is collected (an event sink is installed), so its figures need be gathered.
bool telemetry_enabled();
void log_network_line(std::string_view line);

}  // namespace ryn::base
