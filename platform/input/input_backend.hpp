#pragma once
// Injection of remote mouse and keyboard input into the local desktop: the monitor rectangles that
// absolute moves map onto, one call that injects a list of actions in order, and the check whether
// the window receiving them belongs to a more privileged program.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ryn::platform::input {

// A monitor's rectangle in desktop pixels.
struct MonitorRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

enum class ActionKind : std::uint8_t { Move, Button, Wheel, HorizontalWheel, Key };

// One injected action. Moves carry absolute desktop pixels; buttons 0..4 (left, middle, right,
// back, forward); wheels a delta in 1/120 notches (positive: up, or right for the horizontal
// wheel); keys a PC scan code (set 1) with its extended flag.
struct InjectAction {
    ActionKind kind = ActionKind::Move;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t button = 0;
    bool down = false;
    std::int32_t delta = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const InjectAction&, const InjectAction&) = default;
};

inline InjectAction move_action(std::int32_t x, std::int32_t y) { return {ActionKind::Move, x, y}; }
inline InjectAction button_action(std::uint8_t button, bool down) {
    InjectAction a{ActionKind::Button};
    a.button = button;
    a.down = down;
    return a;
}
inline InjectAction wheel_action(std::int32_t delta, bool horizontal = false) {
    InjectAction a{horizontal ? ActionKind::HorizontalWheel : ActionKind::Wheel};
    a.delta = delta;
    return a;
}
inline InjectAction key_action(std::uint16_t scan, bool extended, bool down) {
    InjectAction a{ActionKind::Key};
    a.scan = scan;
    a.extended = extended;
    a.down = down;
    return a;
}

enum class ReceivingWindow : std::uint8_t { Focused, UnderPointer };

class InputBackend {
public:
    virtual ~InputBackend() = default;
    // False when this desktop offers no input injection at all.
    virtual bool supported() = 0;
    // The whole desktop's size; nothing when it cannot be read.
    virtual std::optional<MonitorRect> desktop_rect() = 0;
    // The rectangle of the monitor with this name (nothing: the primary monitor); nothing when
    // neither the named nor the primary monitor can be found.
    virtual std::optional<MonitorRect> monitor_rect(const std::optional<std::string>& name) = 0;
    // Injects the actions in order and returns how many went out before the first one the desktop
    // refused (all of them on success).
    virtual std::size_t send(std::span<const InjectAction> actions) = 0;
    // Whether the window that receives keys (focused) or clicks (under the pointer) belongs to a
    // program running with more privileges than this one.
    virtual bool receiving_window_elevated(ReceivingWindow which) = 0;
};

// Wheel clicks one injected event and one injected list may produce: a delta of 12000 units would
// otherwise become 100 clicks, and a full list of such events thousands.
inline constexpr std::int32_t kMaxWheelClicksPerAction = 10;
inline constexpr std::int32_t kMaxWheelClicksPerSend = 40;

// XTest on its own X connection to the display named (empty: $DISPLAY). Never null: without a
// display or without XTest, supported() is false and send() injects nothing.
std::unique_ptr<InputBackend> make_xtest_input_backend(const std::string& display = {});

}  // namespace ryn::platform::input
