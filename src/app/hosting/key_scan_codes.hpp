#pragma once
// The keys a viewer may send, by the code name browsers give a keyboard event ("KeyA",
// "ControlRight"), with the PC scan code (set 1) and whether it carries the extended prefix.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ryn::app::hosting {

struct ScanCode {
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

// Whole, case-sensitive match; nothing for a name that is not in the table.
std::optional<ScanCode> scan_code_for(std::string_view code);

}  // namespace ryn::app::hosting
