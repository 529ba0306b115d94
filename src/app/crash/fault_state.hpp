#pragma once
// Process-wide values the fault handlers share with the rest of the program: how many faults were
// caught, the text of the last one, the sharing state at this moment, and the hook that releases
// remote keys and buttons still held.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace ryn::app::crash {

// 0 nothing published yet, 1 sharing off, 2 sharing on without a viewer, 3 a viewer is connected.
extern std::atomic<std::uint8_t> g_last_sharing_state;
extern std::atomic<std::uint32_t> g_panic_count;

struct LastPanicText {
    std::mutex mutex;
    std::string text;
};
LastPanicText& last_panic_text();

// Releases held remote input and returns how many keys and buttons were still down. Installed by
// hosting control; the fault handlers call it first. A plain function pointer, so that it can be
// read from a signal handler.
using HeldInputReleaser = std::uint32_t (*)() noexcept;
void set_held_input_releaser(HeldInputReleaser releaser);
std::uint32_t release_held_inputs_now() noexcept;

// The same for a fatal-signal handler: async-signal-safe, on a path prepared before the fault.
void set_signal_held_input_releaser(HeldInputReleaser releaser);
std::uint32_t release_held_inputs_in_signal_now() noexcept;

}  // namespace ryn::app::crash
