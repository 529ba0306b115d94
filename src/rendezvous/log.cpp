/*
 * Hands each log line to one process-wide hook or to standard error.
 */
#include "rendezvous/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace ryn::rendezvous {
namespace {
std::mutex g_mutex;
std::shared_ptr<LogHook> g_hook;
}  // namespace

void set_rendezvous_log_hook(LogHook hook) {
    std::lock_guard lock(g_mutex);
    g_hook = hook ? std::make_shared<LogHook>(std::move(hook)) : nullptr;
}

void rv_log(const std::string& line) {
    std::shared_ptr<LogHook> hook;
    {
        // The lock covers just the pointer copy. The hook runs unlocked, so it may log or replace
        // itself, and the copy keeps it alive meanwhile.
        std::lock_guard lock(g_mutex);
        hook = g_hook;
    }
    if (hook) {
        (*hook)(line);
        return;
    }
    std::fprintf(stderr, "ryn-transport: %s\n", line.c_str());
}

}  // namespace ryn::rendezvous
