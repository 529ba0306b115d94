/*
 * Keeps two process-wide hooks under one mutex and hands each message to a shared_ptr copy of its
 * hook, calling it after the lock is released.
 */
#include "host/admission/host_log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace ryn::host {

namespace {
std::mutex g_mu;
std::shared_ptr<LogHook> g_transport;
std::shared_ptr<LogHook> g_telemetry;

// Taking the global by reference means it is read under the lock; the returned copy keeps a hook
// alive while it runs, even if it is replaced meanwhile.
std::shared_ptr<LogHook> get(const std::shared_ptr<LogHook>& h) {
    std::lock_guard lock(g_mu);
    return h;
}
}  // namespace

void set_transport_log_hook(LogHook hook) {
    std::lock_guard lock(g_mu);
    g_transport = hook ? std::make_shared<LogHook>(std::move(hook)) : nullptr;
}

void set_telemetry_hook(LogHook hook) {
    std::lock_guard lock(g_mu);
    g_telemetry = hook ? std::make_shared<LogHook>(std::move(hook)) : nullptr;
}

void transport_log(const std::string& text) {
    if (auto h = get(g_transport)) {
        (*h)(text);
        return;
    }
    std::fprintf(stderr, "ryn-transport: %s\n", text.c_str());
}

void telemetry_event(const std::string& message) {
    if (auto h = get(g_telemetry)) (*h)(message);
}

bool telemetry_enabled() { return get(g_telemetry) != nullptr; }

}  // namespace ryn::host
