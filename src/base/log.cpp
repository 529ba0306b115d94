/*
 * Routes each line to an installed sink or to its fallback. The sinks sit in one immutable shared
 * object: a caller copies the pointer under the mutex and calls the sink after releasing it, so a
 * sink may itself log without deadlocking here, and a replacement cannot destroy the functions
 * while they run.
 */
#include "base/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace ryn::base {

namespace {

std::mutex g_mutex;
std::shared_ptr<const LogSinks> g_sinks;

std::shared_ptr<const LogSinks> current_sinks() {
    std::lock_guard lock(g_mutex);
    return g_sinks;
}

void print(std::string_view prefix, std::string_view text) {
    // A string_view need not end in a zero byte, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(text.size()),
                 text.data());
}

}  // namespace

void install_log_sinks(LogSinks sinks) {
    // Built before the lock is taken; with both functions empty the pointer stays null, which
    // readers treat as no sinks.
    auto installed = sinks.event || sinks.network ? std::make_shared<const LogSinks>(std::move(sinks)) : nullptr;
    std::lock_guard lock(g_mutex);
    g_sinks = std::move(installed);
}

void log_event(LogLevel level, std::string_view target, std::string_view text) {
    const auto sinks = current_sinks();
    if (sinks && sinks->event) {
        sinks->event(level, target, text);
        return;
    }
    // Without an event sink, info and debug pass only on the telemetry target.
    if ((level == LogLevel::info || level == LogLevel::debug) && target != kTelemetryTarget) return;
    const char* name = level == LogLevel::error ? "ERROR" : level == LogLevel::warn ? "WARN" : "INFO";
    std::fprintf(stderr, "%s %.*s: %.*s\n", name, static_cast<int>(target.size()), target.data(),
                 static_cast<int>(text.size()), text.data());
}

void log_telemetry(std::string_view text) {
    const auto sinks = current_sinks();
    if (sinks && sinks->event) sinks->event(LogLevel::info, kTelemetryTarget, text);
}

bool telemetry_enabled() {
    const auto sinks = current_sinks();
    return sinks && sinks->event;
}

void log_network_line(std::string_view line) {
    const auto sinks = current_sinks();
    if (sinks && sinks->network) {
        sinks->network(line);
        return;
    }
    print("ryn-transport: ", line);
}

}  // namespace ryn::base
