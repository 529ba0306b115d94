/*
 * Passes each log event to the installed sink or, without one, prints it to stderr.
 */
#include "media/source/log.hpp"

#include <cstdio>
#include <mutex>

namespace ryn::capture {

namespace {
// A function-local static is created on first use, so logging works during static initialisation
// too.
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
LogSink& sink() {
    static LogSink s;
    return s;
}
}  // namespace

void set_log_sink(LogSink s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

void log_event(LogLevel level, std::string_view target, std::string_view text) {
    LogSink s;
    {
        std::lock_guard lock(sink_mutex());
        // The sink is copied and called unlocked, so it may itself log or replace the sink.
        s = sink();
    }
    if (s) {
        s(level, target, text);
        return;
    }
    // Without a sink, info events are dropped except for this one target.
    if (level == LogLevel::info && target != "ryn_telemetry") return;
    const char* name = level == LogLevel::error ? "ERROR" : level == LogLevel::warn ? "WARN" : "INFO";
    std::fprintf(stderr, "%s %.*s: %.*s\n", name, static_cast<int>(target.size()), target.data(),
                 static_cast<int>(text.size()), text.data());
}

}  // namespace ryn::capture
