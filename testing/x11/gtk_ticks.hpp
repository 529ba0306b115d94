#pragma once
// Drives a desktop shell's loop in a test: `tick` runs every `period_ms` until it answers false
// (and should then quit the loop); after `limit_s` seconds the loop is ended with code 2.
// Answers the loop's exit code.
#include <glib.h>

#include <functional>

#include "platform/desktop/desktop_shell.hpp"

namespace ryn::testing {

inline int run_ticking(platform::desktop::DesktopShell& shell, std::function<bool()>& tick, guint period_ms, guint limit_s) {
    struct Ticker {
        std::function<bool()>* tick;
        bool running = true;
    } ticker{&tick};
    const guint stepper = g_timeout_add(period_ms, [](gpointer p) -> gboolean {
        auto* t = static_cast<Ticker*>(p);
        t->running = (*t->tick)();
        return t->running ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, &ticker);
    const guint deadline = g_timeout_add_seconds(limit_s, [](gpointer p) -> gboolean {
        static_cast<platform::desktop::DesktopShell*>(p)->quit(2);
        return G_SOURCE_CONTINUE;
    }, &shell);
    const int code = shell.run();
    g_source_remove(deadline);
    if (ticker.running) g_source_remove(stepper);
    return code;
}

}  // namespace ryn::testing
