/*
 * Maps remote events to backend actions and keeps the record of pressed buttons and keys in step
 * with what the backend accepted. A batch is translated behind the releases left over from earlier
 * calls and sent in one go; the accepted front part updates the record, and unsent releases of
 * things still pressed go back to the waiting list. Releasing everything builds its actions from
 * the same record and takes the same path, so a failed attempt can be repeated. There is no
 * locking here, so calls on one object must not overlap.
 */
#include "host/input/injector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/input/scan_codes.hpp"

namespace ryn::host::input {

using platform::input::ActionKind;
using platform::input::InjectAction;
using platform::input::ReceivingWindow;

namespace {

constexpr std::int32_t kWheelLimit = 12000;

}  // namespace

// Scales the fraction to a pixel inside the monitor, shifts it by the monitor's offset in the
// desktop and clamps it to the desktop. With a monitor at 1920, 1920 wide, on a desktop that
// starts at 0 and is 3840 wide, 0.5 gives 960 and then 2880; 1.0 gives 1920, is held to 1919 and
// ends at 3839 instead of one pixel past the edge.
std::optional<std::int32_t> monitor_fraction_to_pixel(double fraction, std::int32_t monitor_start,
                                                      std::int32_t monitor_length, std::int32_t desktop_start,
                                                      std::int32_t desktop_length) {
    if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) return std::nullopt;
    if (monitor_length <= 0 || desktop_length <= 0) return std::nullopt;
    const double scaled = std::floor(fraction * monitor_length);
    std::int64_t p = scaled >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(scaled);
    p = std::clamp<std::int64_t>(p, 0, monitor_length - 1);
    // Widened before subtracting, since two far-apart 32-bit starts could overflow.
    std::int64_t v = p + (static_cast<std::int64_t>(monitor_start) - desktop_start);
    v = std::clamp<std::int64_t>(v, 0, desktop_length - 1);
    return static_cast<std::int32_t>(desktop_start + v);
}

Injector::Injector(platform::input::InputBackend& backend, MonitorTarget target, Clock clock)
    : backend_(backend), target_(std::move(target)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Injector::~Injector() {
    if (release_on_drop && held() > 0) release_all_pressed();
}

std::size_t Injector::held() const {
    return static_cast<std::size_t>(__builtin_popcount(pressed_buttons_)) + pressed_keys_.size();
}

std::optional<Injector::Geometry> Injector::geometry() {
    auto desktop = backend_.desktop_rect();
    if (!desktop || desktop->width <= 0 || desktop->height <= 0) return std::nullopt;
    const auto now = clock_();
    // The desktop is read on every call, but the monitor lookup is reused for up to a second while
    // the desktop stays the same.
    if (cache_ && cache_->first.desktop == *desktop &&
        (now < cache_->second || now - cache_->second < std::chrono::seconds(1))) {
        return cache_->first;
    }
    auto monitor = backend_.monitor_rect(target_.name);
    // A monitor that is not found falls back to the whole desktop.
    Geometry g{*desktop, monitor.value_or(*desktop)};
    cache_ = std::make_pair(g, now);
    if (g.monitor.width <= 0 || g.monitor.height <= 0) return std::nullopt;
    return g;
}

InjectOutcome Injector::translate_input_events(const std::vector<wire::InputEvent>& batch) {
    std::optional<Geometry> geo;
    const bool has_move = std::any_of(batch.begin(), batch.end(),
                                      [](const auto& e) { return std::holds_alternative<wire::MouseMove>(e); });
    if (has_move) geo = geometry();

    // Older unsent releases go ahead of the new events, so a key released and then pressed again
    // ends up pressed.
    std::vector<InjectAction> actions = std::move(pending_);
    pending_.clear();
    for (const auto& event : batch) {
        if (const auto* m = std::get_if<wire::MouseMove>(&event)) {
            // Without usable geometry only the moves are lost; buttons, wheels and keys still go
            // out.
            if (!geo) continue;
            auto x = monitor_fraction_to_pixel(m->x, geo->monitor.left, geo->monitor.width, geo->desktop.left,
                                               geo->desktop.width);
            auto y = monitor_fraction_to_pixel(m->y, geo->monitor.top, geo->monitor.height, geo->desktop.top,
                                               geo->desktop.height);
            if (!x || !y) continue;
            actions.push_back({ActionKind::Move, *x, *y});
        } else if (const auto* b = std::get_if<wire::MouseButton>(&event)) {
            if (b->button > 4) continue;
            InjectAction a{ActionKind::Button};
            a.button = b->button;
            a.down = b->down;
            actions.push_back(a);
        } else if (const auto* w = std::get_if<wire::Wheel>(&event)) {
            if (w->dy != 0) {
                InjectAction a{ActionKind::Wheel};
                a.delta = std::clamp(w->dy, -kWheelLimit, kWheelLimit);
                actions.push_back(a);
            }
            if (w->dx != 0) {
                InjectAction a{ActionKind::HorizontalWheel};
                a.delta = std::clamp(w->dx, -kWheelLimit, kWheelLimit);
                actions.push_back(a);
            }
        } else if (const auto* k = std::get_if<wire::Key>(&event)) {
            auto scan = platform::input::scan_code_for(k->code);
            if (!scan) continue;
            InjectAction a{ActionKind::Key};
            a.scan = scan->scan;
            a.extended = scan->extended;
            a.down = k->down;
            actions.push_back(a);
        }
    }
    return inject_input(std::move(actions));
}

void Injector::account(const InjectAction& a) {
    if (a.kind == ActionKind::Button) {
        const auto bit = static_cast<std::uint8_t>(1u << a.button);
        if (a.down) pressed_buttons_ |= bit;
        else pressed_buttons_ &= static_cast<std::uint8_t>(~bit);
    } else if (a.kind == ActionKind::Key) {
        if (a.down) pressed_keys_.insert({a.scan, a.extended});
        else pressed_keys_.erase({a.scan, a.extended});
    }
}

bool Injector::still_pressed(const InjectAction& r) const {
    if (r.kind == ActionKind::Button) return (pressed_buttons_ >> r.button) & 1u;
    if (r.kind == ActionKind::Key) return pressed_keys_.count({r.scan, r.extended}) > 0;
    return false;
}

// Only the front part the backend accepted is recorded. From the rest, presses, moves and wheel
// steps are dropped, and a release is kept only if its press is on record: with A held and nothing
// sent, A up waits while B down and B up vanish together.
InjectOutcome Injector::inject_input(std::vector<InjectAction> actions) {
    if (actions.empty()) return InjectOutcome::Done;
    const bool supported = backend_.supported();
    const std::size_t sent = supported ? std::min(backend_.send(actions), actions.size()) : 0;
    for (std::size_t i = 0; i < sent; ++i) account(actions[i]);
    for (std::size_t i = sent; i < actions.size(); ++i) {
        const InjectAction& a = actions[i];
        const bool release = (a.kind == ActionKind::Button || a.kind == ActionKind::Key) && !a.down;
        if (!release || !still_pressed(a)) continue;
        if (std::find(pending_.begin(), pending_.end(), a) == pending_.end()) pending_.push_back(a);
    }
    if (!supported) return InjectOutcome::Unsupported;
    if (sent < actions.size()) return InjectOutcome::Blocked;
    // The window checks run after everything was sent, so ElevatedWindow means the actions were
    // accepted and recorded but may not have taken effect. Keys depend on the focused window,
    // buttons and wheels on the one under the pointer; moves alone skip both checks.
    const bool has_key = std::any_of(actions.begin(), actions.end(), [](const auto& a) { return a.kind == ActionKind::Key; });
    const bool has_pointer_action = std::any_of(actions.begin(), actions.end(), [](const auto& a) {
        return a.kind == ActionKind::Button || a.kind == ActionKind::Wheel || a.kind == ActionKind::HorizontalWheel;
    });
    if (has_key && backend_.receiving_window_elevated(ReceivingWindow::Focused)) return InjectOutcome::ElevatedWindow;
    if (has_pointer_action && backend_.receiving_window_elevated(ReceivingWindow::UnderPointer)) {
        return InjectOutcome::ElevatedWindow;
    }
    return InjectOutcome::Done;
}

InjectOutcome Injector::release_all_pressed() {
    // The waiting releases can go because the record below yields a release for everything still
    // pressed; inject_input puts back those that fail.
    pending_.clear();
    std::vector<InjectAction> actions;
    for (std::uint8_t b = 0; b < 5; ++b) {
        if ((pressed_buttons_ >> b) & 1u) {
            InjectAction a{ActionKind::Button};
            a.button = b;
            actions.push_back(a);
        }
    }
    for (const auto& [scan, extended] : pressed_keys_) {
        InjectAction a{ActionKind::Key};
        a.scan = scan;
        a.extended = extended;
        actions.push_back(a);
    }
    return inject_input(std::move(actions));
}

}  // namespace ryn::host::input
