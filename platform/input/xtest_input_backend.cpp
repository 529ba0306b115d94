// Input injection through the XTest extension on a connection of its own, so that injected input
// never waits behind the capture or cursor connections. Every request is checked: an X error on
// one of them means the server refused that action and everything after it.

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/input/input_backend.hpp"
#include "platform/input/scan_codes.hpp"
#include "platform/x11/connect.hpp"

namespace ryn::platform::input {

namespace {

// Shift, Ctrl, Alt and the Windows keys (scan codes, set 1).
bool is_modifier_key(const InjectAction& a) {
    if (a.kind != ActionKind::Key) return false;
    switch (a.scan) {
    case 0x2A:  // left Shift
    case 0x36:  // right Shift
        return !a.extended;
    case 0x1D:  // Ctrl (extended: right)
    case 0x38:  // Alt (extended: right)
        return true;
    case 0x5B:  // left Windows key
    case 0x5C:  // right Windows key
        return a.extended;
    default:
        return false;
    }
}

bool is_key_release(const InjectAction& a) { return a.kind == ActionKind::Key && !a.down; }

// The order the actions go out in. Within a run of key releases the modifiers are released first.
// A window manager's shortcut (Alt+Tab) takes the keyboard with a grab that the key's press starts
// and its release ends, and it ends the switcher when it sees the modifier's release. Typed by a
// person, the keys come far apart and the manager has long taken the keyboard for itself; injected
// back to back, the key's release may end that first grab before the manager has taken the keyboard,
// the modifier's release then goes to the focused window, and the switcher stays open waiting for
// it. Released first, the modifier's release always comes while the key's grab holds, as with a
// local `xdotool key`. A program sees no difference: every key's press comes before, in order.
std::vector<std::size_t> injection_order(std::span<const InjectAction> actions) {
    std::vector<std::size_t> order(actions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t start = 0; start < actions.size();) {
        if (!is_key_release(actions[start])) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < actions.size() && is_key_release(actions[end])) ++end;
        std::stable_partition(order.begin() + static_cast<std::ptrdiff_t>(start), order.begin() + static_cast<std::ptrdiff_t>(end),
                              [&](std::size_t i) { return is_modifier_key(actions[i]); });
        start = end;
    }
    return order;
}

bool same_name_ascii_folded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

class XTestInputBackend final : public InputBackend {
public:
    explicit XTestInputBackend(const std::string& display) {
        int screen_number = 0;
        c_ = x11::connect(display, &screen_number);
        if (xcb_connection_has_error(c_)) return;
        const xcb_setup_t* setup = xcb_get_setup(c_);
        auto it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return;
        screen_ = it.data;
        min_keycode_ = setup->min_keycode;
        max_keycode_ = setup->max_keycode;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_test_id);
        if (ext == nullptr || !ext->present) return;
        auto* version = xcb_test_get_version_reply(c_, xcb_test_get_version(c_, 2, 2), nullptr);
        if (version == nullptr) return;
        std::free(version);
        std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        load_keymap();
        supported_ = true;
    }
    ~XTestInputBackend() override {
        if (c_ != nullptr) xcb_disconnect(c_);
    }

    bool supported() override { return supported_ && !xcb_connection_has_error(c_); }

    std::optional<MonitorRect> desktop_rect() override {
        if (!supported()) return std::nullopt;
        auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, screen_->root), nullptr);
        if (geo == nullptr) return std::nullopt;
        MonitorRect r{0, 0, geo->width, geo->height};
        std::free(geo);
        return r;
    }

    std::optional<MonitorRect> monitor_rect(const std::optional<std::string>& name) override {
        if (!supported()) return std::nullopt;
        std::optional<MonitorRect> named;
        std::optional<MonitorRect> primary;
        std::optional<MonitorRect> first;
        auto* reply = xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, screen_->root, 1), nullptr);
        if (reply != nullptr) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                MonitorRect rect{m->x, m->y, m->width, m->height};
                if (rect.width <= 0 || rect.height <= 0) continue;
                if (!first) first = rect;
                if (m->primary && !primary) primary = rect;
                if (name && !named) {
                    std::string monitor_name;
                    if (auto* atom = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, m->name), nullptr)) {
                        monitor_name.assign(xcb_get_atom_name_name(atom),
                                            static_cast<std::size_t>(xcb_get_atom_name_name_length(atom)));
                        std::free(atom);
                    }
                    if (same_name_ascii_folded(monitor_name, *name)) named = rect;
                }
            }
            std::free(reply);
        }
        if (named) return named;
        if (primary) return primary;
        if (first) return first;
        return desktop_rect();
    }

    std::size_t send(std::span<const InjectAction> actions) override {
        if (!supported()) return 0;
        // Index of the first action each request belongs to, so that an error can be traced back.
        std::vector<std::pair<xcb_void_cookie_t, std::size_t>> cookies;
        std::int32_t clicks_left = kMaxWheelClicksPerSend;
        for (std::size_t i : injection_order(actions)) {
            const InjectAction& a = actions[i];
            auto fake = [&](std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
                cookies.emplace_back(
                    xcb_test_fake_input_checked(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? screen_->root : XCB_NONE, x, y, 0),
                    i);
            };
            switch (a.kind) {
            case ActionKind::Move:
                fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(std::clamp(a.x, -32768, 32767)),
                     static_cast<std::int16_t>(std::clamp(a.y, -32768, 32767)));
                break;
            case ActionKind::Button:
                if (a.button < 5) fake(a.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kXButtons[a.button]);
                break;
            case ActionKind::Wheel:
            case ActionKind::HorizontalWheel: {
                const bool vertical = a.kind == ActionKind::Wheel;
                std::int32_t& carry = vertical ? carry_vertical_ : carry_horizontal_;
                // A change of direction starts afresh rather than cancelling the other way's part.
                if ((carry > 0 && a.delta < 0) || (carry < 0 && a.delta > 0)) carry = 0;
                const std::int64_t total = static_cast<std::int64_t>(carry) + a.delta;
                std::int64_t clicks = total / 120;
                carry = static_cast<std::int32_t>(total % 120);
                const std::int64_t wanted = clicks < 0 ? -clicks : clicks;
                const std::int32_t allowed = std::min<std::int32_t>({kMaxWheelClicksPerAction, clicks_left,
                                                                     static_cast<std::int32_t>(std::min<std::int64_t>(wanted, 1 << 20))});
                if (allowed < wanted) carry = 0;  // what was cut off is dropped, not saved for later
                clicks_left -= allowed;
                // Up and right are X buttons 4 and 7; down and left 5 and 6.
                const std::uint8_t button = vertical ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
                for (std::int32_t k = 0; k < allowed; ++k) {
                    fake(XCB_BUTTON_PRESS, button);
                    fake(XCB_BUTTON_RELEASE, button);
                }
                wheel_clicks_sent_ += static_cast<std::uint64_t>(allowed);
                break;
            }
            case ActionKind::Key: {
                auto code = keycode(a.scan, a.extended);
                if (code) fake(a.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code);
                break;
            }
            }
        }
        // Counted by the actions' places in the given list: a release that went out ahead of its
        // place and was refused still ends the count at its own place.
        std::size_t sent = actions.size();
        for (auto& [cookie, index] : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
                std::free(error);
                sent = std::min(sent, index);
            }
        }
        if (xcb_connection_has_error(c_)) return 0;
        return sent;
    }

    // X has no notion of windows running with higher privileges than the user's own programs.
    bool receiving_window_elevated(ReceivingWindow) override { return false; }

private:
    void load_keymap() {
        const std::uint8_t count = static_cast<std::uint8_t>(max_keycode_ - min_keycode_ + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_keycode_, count), nullptr);
        if (reply == nullptr) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        has_symbol_.assign(256, false);
        for (int k = 0; k < count; ++k) {
            for (int s = 0; s < per; ++s) {
                if (syms[k * per + s] != 0) {
                    has_symbol_[static_cast<std::size_t>(min_keycode_ + k)] = true;
                    break;
                }
            }
        }
        std::free(reply);
    }

    // The key code for a scan code, only when the server's keymap gives that key a symbol: a key
    // code the server does not map would reach applications as nothing, or as a stray key.
    std::optional<std::uint8_t> keycode(std::uint16_t scan, bool extended) const {
        auto code = evdev_keycode_for_scan(scan, extended);
        if (!code || *code < min_keycode_ || *code > max_keycode_) return std::nullopt;
        if (!has_symbol_.empty() && !has_symbol_[*code]) return std::nullopt;
        return code;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    bool supported_ = false;
    std::uint8_t min_keycode_ = 8;
    std::uint8_t max_keycode_ = 255;
    std::vector<bool> has_symbol_;
    std::int32_t carry_vertical_ = 0;
    std::int32_t carry_horizontal_ = 0;
    std::uint64_t wheel_clicks_sent_ = 0;
};

}  // namespace

std::unique_ptr<InputBackend> make_xtest_input_backend(const std::string& display) {
    return std::make_unique<XTestInputBackend>(display);
}

}  // namespace ryn::platform::input
