#pragma once
// A second X client that watches what reaches the X server: the pointer, the keyboard state, and
// the button presses delivered to a window covering the whole screen; it can also describe
// monitors to RandR.

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace ryn::testing {

class XWitness {
public:
    explicit XWitness(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                          screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_EVENT_MASK, &mask);
        xcb_map_window(c_, window_);
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
    }
    ~XWitness() { xcb_disconnect(c_); }

    std::pair<int, int> pointer() {
        auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
        std::pair<int, int> p{r->root_x, r->root_y};
        last_mask_ = r->mask;
        std::free(r);
        return p;
    }
    std::uint16_t button_mask() {
        pointer();
        return last_mask_;
    }
    bool key_down(std::uint8_t keycode) {
        auto* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
        const bool down = (r->keys[keycode / 8] >> (keycode % 8)) & 1;
        std::free(r);
        return down;
    }
    // Button presses (by X button number) that reached the window since the last call.
    std::map<int, int> presses() {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip
        std::map<int, int> out;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) ++out[reinterpret_cast<xcb_button_press_event_t*>(e)->detail];
            if ((e->response_type & 0x7f) == XCB_KEY_PRESS) ++keys_[reinterpret_cast<xcb_key_press_event_t*>(e)->detail];
            std::free(e);
        }
        return out;
    }
    // Key presses (by X key code) that reached the window since the last call.
    std::map<int, int> key_presses() {
        presses_ = presses();
        return std::exchange(keys_, {});
    }
    // Button presses seen by key_presses() and not yet taken.
    std::map<int, int> take_seen_button_presses() { return std::exchange(presses_, {}); }
    void add_monitor(const char* name, bool primary, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        xcb_randr_monitor_info_t info{};
        info.name = atom->atom;
        info.primary = primary;
        info.automatic = 0;
        info.nOutput = 0;
        info.x = x;
        info.y = y;
        info.width = w;
        info.height = h;
        info.width_in_millimeters = w / 4;
        info.height_in_millimeters = h / 4;
        std::free(atom);
        // Built by hand: the generated request writer of this libxcb miscounts the request length.
        struct {
            std::uint8_t major;
            std::uint8_t minor;
            std::uint16_t length;
            xcb_window_t window;
            xcb_randr_monitor_info_t info;
        } request{xcb_get_extension_data(c_, &xcb_randr_id)->major_opcode, XCB_RANDR_SET_MONITOR, 8, screen_->root, info};
        static_assert(sizeof(request) == 32);
        struct iovec parts[3] = {{nullptr, 0}, {nullptr, 0}, {&request, sizeof(request)}};
        xcb_protocol_request_t proto{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        xcb_void_cookie_t cookie{xcb_send_request(c_, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, parts + 2, &proto)};
        ASSERT_EQ(xcb_request_check(c_, cookie), nullptr);
    }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_window_t window_;
    std::uint16_t last_mask_ = 0;
    std::map<int, int> keys_;
    std::map<int, int> presses_;
};

}  // namespace ryn::testing
