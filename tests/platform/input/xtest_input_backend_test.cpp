#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstring>
#include <map>

#include "platform/input/input_backend.hpp"
#include "testing/x_session.hpp"

namespace ryn::platform::input {
namespace {

using ryn::testing::XSession;

InjectAction move(int x, int y) { return {ActionKind::Move, x, y}; }
InjectAction button(std::uint8_t b, bool down) {
    InjectAction a{ActionKind::Button};
    a.button = b;
    a.down = down;
    return a;
}
InjectAction wheel(std::int32_t delta, bool horizontal = false) {
    InjectAction a{horizontal ? ActionKind::HorizontalWheel : ActionKind::Wheel};
    a.delta = delta;
    return a;
}
InjectAction key(std::uint16_t scan, bool extended, bool down) {
    InjectAction a{ActionKind::Key};
    a.scan = scan;
    a.extended = extended;
    a.down = down;
    return a;
}

// A second client that watches what reaches the X server: the pointer, the keyboard state, and
// the button presses delivered to a window covering the whole screen.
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
            std::free(e);
        }
        return out;
    }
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
};

TEST(XTestInputBackend, MovesLandOnTheNamedMonitorsPixelsAndFallBackToThePrimary) {
    XSession session(false, false);
    RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
    XWitness witness(session.display());
    witness.add_monitor("SOL-EKRAN", false, 0, 0, 500, 800);
    witness.add_monitor("SAG-EKRAN", true, 500, 0, 780, 800);
    auto backend = make_xtest_input_backend(session.display());
    ASSERT_TRUE(backend->supported());

    EXPECT_EQ(backend->monitor_rect(std::string("SOL-EKRAN")), (MonitorRect{0, 0, 500, 800}));
    EXPECT_EQ(backend->monitor_rect(std::string("sag-ekran")), (MonitorRect{500, 0, 780, 800}));
    EXPECT_EQ(backend->monitor_rect(std::string("YOK")), (MonitorRect{500, 0, 780, 800}));
    EXPECT_EQ(backend->monitor_rect(std::nullopt), (MonitorRect{500, 0, 780, 800}));
    EXPECT_EQ(backend->desktop_rect(), (MonitorRect{0, 0, 1280, 800}));

    const InjectAction moves[] = {move(1279, 799)};
    EXPECT_EQ(backend->send(moves), 1u);
    EXPECT_EQ(witness.pointer(), (std::pair<int, int>{1279, 799}));
    const InjectAction moves2[] = {move(501, 17)};
    EXPECT_EQ(backend->send(moves2), 1u);
    EXPECT_EQ(witness.pointer(), (std::pair<int, int>{501, 17}));
}

TEST(XTestInputBackend, ButtonsKeysAndWheelClicksReachTheServer) {
    XSession session(false, false);
    RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
    XWitness witness(session.display());
    auto backend = make_xtest_input_backend(session.display());
    ASSERT_TRUE(backend->supported());
    const InjectAction to_middle[] = {move(640, 400)};
    backend->send(to_middle);

    const InjectAction left_down[] = {button(0, true)};
    EXPECT_EQ(backend->send(left_down), 1u);
    EXPECT_TRUE(witness.button_mask() & XCB_BUTTON_MASK_1);
    const InjectAction left_up[] = {button(0, false)};
    backend->send(left_up);
    EXPECT_FALSE(witness.button_mask() & XCB_BUTTON_MASK_1);

    // The five buttons as X numbers them.
    witness.presses();
    const InjectAction clicks[] = {button(1, true), button(1, false), button(2, true), button(2, false),
                                   button(3, true), button(3, false), button(4, true), button(4, false)};
    EXPECT_EQ(backend->send(clicks), 8u);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{2, 1}, {3, 1}, {8, 1}, {9, 1}}));

    // Keys by scan code: A, and the right Control, which is the left one's code with the prefix.
    const InjectAction keys_down[] = {key(0x1E, false, true), key(0x1D, true, true)};
    EXPECT_EQ(backend->send(keys_down), 2u);
    EXPECT_TRUE(witness.key_down(38));
    EXPECT_TRUE(witness.key_down(105));
    EXPECT_FALSE(witness.key_down(37));
    const InjectAction keys_up[] = {key(0x1E, false, false), key(0x1D, true, false)};
    backend->send(keys_up);
    EXPECT_FALSE(witness.key_down(38));
    EXPECT_FALSE(witness.key_down(105));

    // Wheel: 120 units a click, the remainder carried to the next event, direction by sign.
    witness.presses();
    const InjectAction wheels[] = {wheel(240), wheel(60), wheel(60), wheel(-120), wheel(120, true), wheel(-250, true)};
    EXPECT_EQ(backend->send(wheels), 6u);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{4, 3}, {5, 1}, {6, 2}, {7, 1}}));
}

TEST(XTestInputBackend, HugeWheelValuesAreCappedPerEventAndPerList) {
    XSession session(false, false);
    RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
    XWitness witness(session.display());
    auto backend = make_xtest_input_backend(session.display());
    ASSERT_TRUE(backend->supported());
    const InjectAction to_middle[] = {move(640, 400)};
    backend->send(to_middle);
    witness.presses();

    const InjectAction one[] = {wheel(12000)};
    EXPECT_EQ(backend->send(one), 1u);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{4, kMaxWheelClicksPerAction}}));

    std::vector<InjectAction> many(256, wheel(-12000));
    EXPECT_EQ(backend->send(many), 256u);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{5, kMaxWheelClicksPerSend}}));

    // Nothing cut off is carried over: a small turn afterwards is its own click count.
    const InjectAction small[] = {wheel(-120)};
    backend->send(small);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{5, 1}}));
}

TEST(XTestInputBackend, WithoutXTestOrWithoutTheServerNothingIsSent) {
    {
        XSession session(false, false, {"-extension", "XTEST"});
        RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
        auto backend = make_xtest_input_backend(session.display());
        EXPECT_FALSE(backend->supported());
        const InjectAction a[] = {move(1, 1)};
        EXPECT_EQ(backend->send(a), 0u);
    }
    auto session = std::make_unique<XSession>(false, false);
    RYN_REQUIRE_X(session->ok(), "Xvfb did not start");
    auto backend = make_xtest_input_backend(session->display());
    ASSERT_TRUE(backend->supported());
    EXPECT_FALSE(backend->receiving_window_elevated(ReceivingWindow::Focused));
    session.reset();  // the server goes away under the backend
    const InjectAction a[] = {key(0x1E, false, true), key(0x1E, false, false)};
    EXPECT_EQ(backend->send(a), 0u);
    EXPECT_FALSE(backend->supported());
}

TEST(ScanCodeKeycodes, FollowTheKernelsTranslation) {
    struct Case {
        std::uint16_t scan;
        bool extended;
        std::optional<std::uint8_t> keycode;
    };
    const Case cases[] = {
        {0x1E, false, 38},  {0x01, false, 9},   {0x1D, false, 37},  {0x1D, true, 105}, {0x38, true, 108},
        {0x5B, true, 133},  {0x45, false, 127}, {0x45, true, 77},   {0x37, false, 63}, {0x37, true, 107},
        {0x1C, true, 104},  {0x35, true, 106},  {0x48, true, 111},  {0x48, false, 80}, {0x64, false, 191},
        {0x76, false, 202}, {0x59, false, 125}, {0x00, false, std::nullopt},           {0x7F, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evdev_keycode_for_scan(c.scan, c.extended), c.keycode) << std::hex << c.scan << " " << c.extended;
    }
}

}  // namespace
}  // namespace ryn::platform::input
