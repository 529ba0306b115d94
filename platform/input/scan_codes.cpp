// PC scan codes (set 1, with the 0xE0 prefix as the extended flag) to X key codes. The X server's
// keyboard uses the kernel's evdev key numbers plus 8; the scan-to-evdev table is the kernel's own
// translation for the keys remote viewers send.

#include "platform/input/input_backend.hpp"

namespace ryn::platform::input {

namespace {

struct ExtendedKey {
    std::uint16_t scan;
    std::uint16_t evdev;
};

constexpr ExtendedKey kExtended[] = {
    {0x1D, 97},  {0x38, 100}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127}, {0x48, 103}, {0x50, 108}, {0x4B, 105},
    {0x4D, 106}, {0x52, 110}, {0x53, 111}, {0x47, 102}, {0x4F, 107}, {0x49, 104}, {0x51, 109}, {0x37, 99},
    {0x1C, 96},  {0x35, 98},  {0x45, 69},  {0x19, 163}, {0x10, 165}, {0x24, 166}, {0x22, 164}, {0x20, 113},
    {0x2E, 114}, {0x30, 115}, {0x6D, 226}, {0x6C, 155}, {0x6B, 157}, {0x21, 140}, {0x65, 217}, {0x32, 172},
    {0x6A, 158}, {0x69, 159}, {0x68, 128}, {0x67, 173}, {0x66, 156},
};

std::optional<std::uint16_t> evdev_for(std::uint16_t scan, bool extended) {
    if (extended) {
        for (const auto& k : kExtended) {
            if (k.scan == scan) return k.evdev;
        }
        return std::nullopt;
    }
    switch (scan) {
    case 0x45: return 119;  // Pause without the prefix (NumLock carries it)
    case 0x59: return 117;  // keypad equals
    case 0x73: return 89;   // Ro
    case 0x7D: return 124;  // Yen
    case 0x7E: return 121;  // keypad comma
    case 0x76: return 194;  // F24
    default: break;
    }
    if (scan >= 0x64 && scan <= 0x6E) return static_cast<std::uint16_t>(183 + (scan - 0x64));  // F13..F23
    if (scan >= 0x01 && scan <= 0x58) return scan;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> evdev_keycode_for_scan(std::uint16_t scan, bool extended) {
    auto evdev = evdev_for(scan, extended);
    if (!evdev || *evdev + 8 > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*evdev + 8);
}

}  // namespace ryn::platform::input
