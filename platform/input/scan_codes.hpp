#pragma once
// The two steps from a viewer's key to an X key: the code name browsers give a keyboard event
// ("KeyA", "ControlRight") to the PC scan code (set 1) with its extended prefix, and that scan code
// to the X key code. Both tables live side by side in scan_codes.cpp; a viewer's mouse buttons map
// to X's here too.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ryn::platform::input {

struct ScanCode {
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

// Whole, case-sensitive match; nothing for a name that is not in the table.
std::optional<ScanCode> scan_code_for(std::string_view code);

// The X key code for a PC scan code (set 1) and its extended flag under the evdev key numbering
// the X server's keymap uses (evdev number + 8); nothing for a scan code without a key.
std::optional<std::uint8_t> evdev_keycode_for_scan(std::uint16_t scan, bool extended);

// The X button number of a viewer's button 0..4 (left, middle, right, back, forward).
inline constexpr std::uint8_t kXButtons[5] = {1, 2, 3, 8, 9};

}  // namespace ryn::platform::input
