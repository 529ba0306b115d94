#pragma once
// The process-wide list of remote presses whose release has not been confirmed. It is made of
// atomic words only, so any thread (the fault handlers included) can read and release it at any
// moment without a lock, and each held entry is released by at most one caller.

#include <cstdint>
#include <vector>

#include "platform/input/input_backend.hpp"
#include "wire/input_event.hpp"

namespace ryn::host::input {

inline constexpr std::size_t kHeldKeySlots = 24;

struct HeldInput {
    enum class Kind : std::uint8_t { Button, Key };
    Kind kind = Kind::Button;
    std::uint8_t button = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const HeldInput&, const HeldInput&) = default;
};

void track_held_input(const wire::InputEvent& event);
// Buttons 0..4 first, then keys in slot order; with `clear` the table is emptied at the same time.
std::vector<HeldInput> take_held_inputs(bool clear);
std::size_t count_held_inputs();
void clear_held_inputs();

// Where releases are injected. Set once by hosting control to a backend that lives for the rest
// of the process; without one the releases only empty the table. The program hands
// release_held_inputs_for_faults and release_held_inputs_in_signal to its fault handlers, so they
// release held input before anything else.
void set_held_input_backend(platform::input::InputBackend* backend);

// Empties the table and injects a release for every entry; returns how many were taken.
std::size_t release_held_inputs();
// Injects the releases again without emptying the table.
void resend_held_releases();
// release_held_inputs for a fault handler: the count, or 0 when releasing threw.
std::uint32_t release_held_inputs_for_faults() noexcept;

// For a fatal-signal handler: the same as release_held_inputs through the emergency connection,
// with atomics and the prepared connection only (no lock, no allocation). When nothing was
// prepared the table is left as it is and 0 is returned.
std::uint32_t release_held_inputs_in_signal() noexcept;

}  // namespace ryn::host::input
