// The key tables, in the order a key goes through them: names as browsers report a keyboard
// event's code to PC scan codes (set 1, with the 0xE0 prefix as the extended flag), then those to
// X key codes. The X server's keyboard uses the kernel's evdev key numbers plus 8; the
// scan-to-evdev table is the kernel's own translation for the keys remote viewers send.

#include "platform/input/scan_codes.hpp"

#include <utility>

namespace ryn::platform::input {

namespace {

// The flag is part of a key's identity: 0x48 is Numpad8 without it and ArrowUp with it, and 0x1D
// is the left or the right Control. Two names may share one code, as MetaLeft and OSLeft do. A key
// added here reaches the X server only if evdev_for() also translates its code.
constexpr std::pair<std::string_view, ScanCode> kKeys[] = {
    {"KeyA", {0x1E, false}}, {"KeyB", {0x30, false}}, {"KeyC", {0x2E, false}},
    {"KeyD", {0x20, false}}, {"KeyE", {0x12, false}}, {"KeyF", {0x21, false}},
    {"KeyG", {0x22, false}}, {"KeyH", {0x23, false}}, {"KeyI", {0x17, false}},
    {"KeyJ", {0x24, false}}, {"KeyK", {0x25, false}}, {"KeyL", {0x26, false}},
    {"KeyM", {0x32, false}}, {"KeyN", {0x31, false}}, {"KeyO", {0x18, false}},
    {"KeyP", {0x19, false}}, {"KeyQ", {0x10, false}}, {"KeyR", {0x13, false}},
    {"KeyS", {0x1F, false}}, {"KeyT", {0x14, false}}, {"KeyU", {0x16, false}},
    {"KeyV", {0x2F, false}}, {"KeyW", {0x11, false}}, {"KeyX", {0x2D, false}},
    {"KeyY", {0x15, false}}, {"KeyZ", {0x2C, false}}, {"Digit1", {0x02, false}},
    {"Digit2", {0x03, false}}, {"Digit3", {0x04, false}}, {"Digit4", {0x05, false}},
    {"Digit5", {0x06, false}}, {"Digit6", {0x07, false}}, {"Digit7", {0x08, false}},
    {"Digit8", {0x09, false}}, {"Digit9", {0x0A, false}}, {"Digit0", {0x0B, false}},
    {"F1", {0x3B, false}}, {"F2", {0x3C, false}}, {"F3", {0x3D, false}},
    {"F4", {0x3E, false}}, {"F5", {0x3F, false}}, {"F6", {0x40, false}},
    {"F7", {0x41, false}}, {"F8", {0x42, false}}, {"F9", {0x43, false}},
    {"F10", {0x44, false}}, {"F11", {0x57, false}}, {"F12", {0x58, false}},
    {"F13", {0x64, false}}, {"F14", {0x65, false}}, {"F15", {0x66, false}},
    {"F16", {0x67, false}}, {"F17", {0x68, false}}, {"F18", {0x69, false}},
    {"F19", {0x6A, false}}, {"F20", {0x6B, false}}, {"F21", {0x6C, false}},
    {"F22", {0x6D, false}}, {"F23", {0x6E, false}}, {"F24", {0x76, false}},
    {"Escape", {0x01, false}}, {"Backspace", {0x0E, false}}, {"Tab", {0x0F, false}},
    {"Enter", {0x1C, false}}, {"Space", {0x39, false}}, {"CapsLock", {0x3A, false}},
    {"ShiftLeft", {0x2A, false}}, {"ShiftRight", {0x36, false}}, {"ControlLeft", {0x1D, false}},
    {"ControlRight", {0x1D, true}}, {"AltLeft", {0x38, false}}, {"AltRight", {0x38, true}},
    {"MetaLeft", {0x5B, true}}, {"MetaRight", {0x5C, true}}, {"OSLeft", {0x5B, true}},
    {"OSRight", {0x5C, true}}, {"ContextMenu", {0x5D, true}}, {"ArrowUp", {0x48, true}},
    {"ArrowDown", {0x50, true}}, {"ArrowLeft", {0x4B, true}}, {"ArrowRight", {0x4D, true}},
    {"Insert", {0x52, true}}, {"Delete", {0x53, true}}, {"Home", {0x47, true}},
    {"End", {0x4F, true}}, {"PageUp", {0x49, true}}, {"PageDown", {0x51, true}},
    {"PrintScreen", {0x37, true}}, {"ScrollLock", {0x46, false}}, {"Pause", {0x45, false}},
    {"NumLock", {0x45, true}}, {"Backquote", {0x29, false}}, {"Minus", {0x0C, false}},
    {"Equal", {0x0D, false}}, {"BracketLeft", {0x1A, false}}, {"BracketRight", {0x1B, false}},
    {"Backslash", {0x2B, false}}, {"Semicolon", {0x27, false}}, {"Quote", {0x28, false}},
    {"Comma", {0x33, false}}, {"Period", {0x34, false}}, {"Slash", {0x35, false}},
    {"IntlBackslash", {0x56, false}}, {"IntlRo", {0x73, false}}, {"IntlYen", {0x7D, false}},
    {"Numpad0", {0x52, false}}, {"Numpad1", {0x4F, false}}, {"Numpad2", {0x50, false}},
    {"Numpad3", {0x51, false}}, {"Numpad4", {0x4B, false}}, {"Numpad5", {0x4C, false}},
    {"Numpad6", {0x4D, false}}, {"Numpad7", {0x47, false}}, {"Numpad8", {0x48, false}},
    {"Numpad9", {0x49, false}}, {"NumpadAdd", {0x4E, false}}, {"NumpadSubtract", {0x4A, false}},
    {"NumpadMultiply", {0x37, false}}, {"NumpadDecimal", {0x53, false}}, {"NumpadEnter", {0x1C, true}},
    {"NumpadDivide", {0x35, true}}, {"NumpadEqual", {0x59, false}}, {"NumpadComma", {0x7E, false}},
    {"MediaTrackNext", {0x19, true}}, {"MediaTrackPrevious", {0x10, true}}, {"MediaStop", {0x24, true}},
    {"MediaPlayPause", {0x22, true}}, {"AudioVolumeMute", {0x20, true}}, {"AudioVolumeDown", {0x2E, true}},
    {"AudioVolumeUp", {0x30, true}}, {"MediaSelect", {0x6D, true}}, {"LaunchMail", {0x6C, true}},
    {"LaunchApp1", {0x6B, true}}, {"LaunchApp2", {0x21, true}}, {"BrowserSearch", {0x65, true}},
    {"BrowserHome", {0x32, true}}, {"BrowserBack", {0x6A, true}}, {"BrowserForward", {0x69, true}},
    {"BrowserStop", {0x68, true}}, {"BrowserRefresh", {0x67, true}}, {"BrowserFavorites", {0x66, true}},
};


// One prefixed key: the scan byte without its 0xE0, and the kernel's key number before the X
// offset of 8 is added.
struct ExtendedKey {
    std::uint16_t scan;
    std::uint16_t evdev;
};

// Prefixed codes follow no arithmetic rule, so each needs its own entry. Every extended code in
// kKeys has one here; a new one without an entry would be found by name and then dropped on the
// way to X. Right Control, for example, is 0x1D with the flag, gives 97 and ends as X key code
// 105.
constexpr ExtendedKey kExtended[] = {
    {0x1D, 97},  {0x38, 100}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127}, {0x48, 103}, {0x50, 108}, {0x4B, 105},
    {0x4D, 106}, {0x52, 110}, {0x53, 111}, {0x47, 102}, {0x4F, 107}, {0x49, 104}, {0x51, 109}, {0x37, 99},
    {0x1C, 96},  {0x35, 98},  {0x45, 69},  {0x19, 163}, {0x10, 165}, {0x24, 166}, {0x22, 164}, {0x20, 113},
    {0x2E, 114}, {0x30, 115}, {0x6D, 226}, {0x6C, 155}, {0x6B, 157}, {0x21, 140}, {0x65, 217}, {0x32, 172},
    {0x6A, 158}, {0x69, 159}, {0x68, 128}, {0x67, 173}, {0x66, 156},
};

// Turns a scan code into the kernel's key number, or nothing for a code it does not know. The two
// flag values use separate paths.
std::optional<std::uint16_t> evdev_for(std::uint16_t scan, bool extended) {
    if (extended) {
        for (const auto& k : kExtended) {
            if (k.scan == scan) return k.evdev;
        }
        // An unknown extended code must not fall through to the plain rules: 0x1E with the flag
        // would otherwise come out as the letter A.
        return std::nullopt;
    }
    // The exceptions are tested before the ranges. 0x45 lies inside the identity range below and
    // would come out as 69, which is NumLock's number, instead of 119 for Pause.
    switch (scan) {
    case 0x45: return 119;  // Pause without the prefix (NumLock carries it)
    case 0x59: return 117;  // keypad equals
    case 0x73: return 89;   // Ro
    case 0x7D: return 124;  // Yen
    case 0x7E: return 121;  // keypad comma
    case 0x76: return 194;  // F24
    default: break;
    }
    // A straight run: 0x64 gives 183 and 0x6E gives 193. F24 would be next with 194, but its scan
    // code is 0x76, outside the run, hence its case above.
    if (scan >= 0x64 && scan <= 0x6E) return static_cast<std::uint16_t>(183 + (scan - 0x64));  // F13..F23
    // In this range the kernel's numbers equal the set 1 codes: 0x1E is 30, the key A. Zero and
    // the codes left over beyond 0x58 give nothing.
    if (scan >= 0x01 && scan <= 0x58) return scan;
    return std::nullopt;
}

}  // namespace

// Compares the exact, case-sensitive name with each entry in turn; an unknown name gives nothing.
// The result carries the extended flag, which has to go along to evdev_keycode_for_scan() for the
// right key to come out.
std::optional<ScanCode> scan_code_for(std::string_view code) {
    for (const auto& [name, scan] : kKeys) {
        if (name == code) return scan;
    }
    return std::nullopt;
}

// emergency_release() calls this inside a fatal-signal handler, so it and evdev_for() must stay
// free of locks and allocation. A result only means that the tables know the key; that caller
// still checks it against the server's key code range and keymap.
std::optional<std::uint8_t> evdev_keycode_for_scan(std::uint16_t scan, bool extended) {
    auto evdev = evdev_for(scan, extended);
    // X key codes are one byte, so 247 is the highest kernel number that fits. The sum is computed
    // as int and checked before the narrowing cast, which would otherwise wrap a larger number
    // onto an unrelated key. The tables now reach 226, giving 234.
    if (!evdev || *evdev + 8 > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*evdev + 8);
}

}  // namespace ryn::platform::input
