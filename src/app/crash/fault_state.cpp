/*
 * Holds the fault handlers' process-wide values: two atomics, the last fault text with its mutex,
 * and two separately installed release hooks, one of them for use inside signal handlers.
 */
#include "app/crash/fault_state.hpp"

namespace ryn::app::crash {

std::atomic<std::uint8_t> g_last_sharing_state{0};
std::atomic<std::uint32_t> g_panic_count{0};

namespace {
std::atomic<HeldInputReleaser> g_releaser{nullptr};
std::atomic<HeldInputReleaser> g_signal_releaser{nullptr};
}

LastPanicText& last_panic_text() {
    // Built on the first call, which C++ makes thread-safe; callers lock the mutex inside it
    // before they touch the text.
    static LastPanicText t;
    return t;
}

void set_held_input_releaser(HeldInputReleaser releaser) { g_releaser.store(releaser); }

std::uint32_t release_held_inputs_now() noexcept {
    // Loaded once, so the null test and the call see the same pointer even if another thread
    // installs a new one in between. With none installed the count is 0.
    HeldInputReleaser r = g_releaser.load();
    return r != nullptr ? r() : 0;
}

void set_signal_held_input_releaser(HeldInputReleaser releaser) { g_signal_releaser.store(releaser); }

std::uint32_t release_held_inputs_in_signal_now() noexcept {
    HeldInputReleaser r = g_signal_releaser.load();
    return r != nullptr ? r() : 0;
}

}  // namespace ryn::app::crash
