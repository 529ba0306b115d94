#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <map>
#include <memory>

#include "platform/input/input_backend.hpp"
#include "platform/input/scan_codes.hpp"
#include "testing/x11/x_session.hpp"
#include "testing/x11/x_witness.hpp"

namespace ryn::platform::input {
namespace {

using ryn::testing::XSession;
using ryn::testing::XWitness;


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

    const InjectAction moves[] = {move_action(1279, 799)};
    EXPECT_EQ(backend->send(moves), 1u);
    EXPECT_EQ(witness.pointer(), (std::pair<int, int>{1279, 799}));
    const InjectAction moves2[] = {move_action(501, 17)};
    EXPECT_EQ(backend->send(moves2), 1u);
    EXPECT_EQ(witness.pointer(), (std::pair<int, int>{501, 17}));
}

TEST(XTestInputBackend, ButtonsKeysAndWheelClicksReachTheServer) {
    XSession session(false, false);
    RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
    XWitness witness(session.display());
    auto backend = make_xtest_input_backend(session.display());
    ASSERT_TRUE(backend->supported());
    const InjectAction to_middle[] = {move_action(640, 400)};
    backend->send(to_middle);

    const InjectAction left_down[] = {button_action(0, true)};
    EXPECT_EQ(backend->send(left_down), 1u);
    EXPECT_TRUE(witness.button_mask() & XCB_BUTTON_MASK_1);
    const InjectAction left_up[] = {button_action(0, false)};
    backend->send(left_up);
    EXPECT_FALSE(witness.button_mask() & XCB_BUTTON_MASK_1);

    // The five buttons as X numbers them.
    witness.presses();
    const InjectAction clicks[] = {button_action(1, true), button_action(1, false), button_action(2, true), button_action(2, false),
                                   button_action(3, true), button_action(3, false), button_action(4, true), button_action(4, false)};
    EXPECT_EQ(backend->send(clicks), 8u);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{2, 1}, {3, 1}, {8, 1}, {9, 1}}));

    // Keys by scan code: A, and the right Control, which is the left one's code with the prefix.
    const InjectAction keys_down[] = {key_action(0x1E, false, true), key_action(0x1D, true, true)};
    EXPECT_EQ(backend->send(keys_down), 2u);
    EXPECT_TRUE(witness.key_down(38));
    EXPECT_TRUE(witness.key_down(105));
    EXPECT_FALSE(witness.key_down(37));
    const InjectAction keys_up[] = {key_action(0x1E, false, false), key_action(0x1D, true, false)};
    backend->send(keys_up);
    EXPECT_FALSE(witness.key_down(38));
    EXPECT_FALSE(witness.key_down(105));

    // Wheel: 120 units a click, the remainder carried to the next event, direction by sign.
    witness.presses();
    const InjectAction wheels[] = {wheel_action(240), wheel_action(60), wheel_action(60), wheel_action(-120), wheel_action(120, true), wheel_action(-250, true)};
    EXPECT_EQ(backend->send(wheels), 6u);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{4, 3}, {5, 1}, {6, 2}, {7, 1}}));
}

TEST(XTestInputBackend, HugeWheelValuesAreCappedPerEventAndPerList) {
    XSession session(false, false);
    RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
    XWitness witness(session.display());
    auto backend = make_xtest_input_backend(session.display());
    ASSERT_TRUE(backend->supported());
    const InjectAction to_middle[] = {move_action(640, 400)};
    backend->send(to_middle);
    witness.presses();

    const InjectAction one[] = {wheel_action(12000)};
    EXPECT_EQ(backend->send(one), 1u);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{4, kMaxWheelClicksPerAction}}));

    std::vector<InjectAction> many(256, wheel_action(-12000));
    EXPECT_EQ(backend->send(many), 256u);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{5, kMaxWheelClicksPerSend}}));

    // Nothing cut off is carried over: a small turn afterwards is its own click count.
    const InjectAction small[] = {wheel_action(-120)};
    backend->send(small);
    EXPECT_EQ(witness.presses(), (std::map<int, int>{{5, 1}}));
}

TEST(XTestInputBackend, WithoutXTestOrWithoutTheServerNothingIsSent) {
    {
        XSession session(false, false, {"-extension", "XTEST"});
        RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
        auto backend = make_xtest_input_backend(session.display());
        EXPECT_FALSE(backend->supported());
        const InjectAction a[] = {move_action(1, 1)};
        EXPECT_EQ(backend->send(a), 0u);
    }
    auto session = std::make_unique<XSession>(false, false);
    RYN_REQUIRE_X(session->ok(), "Xvfb did not start");
    auto backend = make_xtest_input_backend(session->display());
    ASSERT_TRUE(backend->supported());
    EXPECT_FALSE(backend->receiving_window_elevated(ReceivingWindow::Focused));
    session.reset();  // the server goes away under the backend
    const InjectAction a[] = {key_action(0x1E, false, true), key_action(0x1E, false, false)};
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

// The window manager's window switcher under injected Alt+Tab, sent as the page's special key sends
// it in one list (Alt down, Tab down, Tab up, Alt up): each time the switcher closes again (the
// keyboard is free) and the other window is active, as with the same keys typed on the host. The
// switch is repeated because a switcher left open is a race the manager loses only now and then.
TEST(XTestInputBackend, AltTabInOneListSwitchesWindowsAndClosesTheSwitcherUnderOpenbox) {
    if (::system("command -v openbox >/dev/null 2>&1") != 0) {
        RYN_REQUIRE_X(false, "openbox missing");
    }
    XSession session(true, false);
    RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(xcb_connect(session.display().c_str(), nullptr),
                                                                              &xcb_disconnect);
    xcb_connection_t* c = connection.get();
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return a;
    };
    const xcb_atom_t active_atom = atom("_NET_ACTIVE_WINDOW");
    auto active = [&]() -> xcb_window_t {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, active_atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t w = XCB_NONE;
        if (r != nullptr && xcb_get_property_value_length(r) == 4) std::memcpy(&w, xcb_get_property_value(r), 4);
        std::free(r);
        return w;
    };
    // The keyboard is free when another client can take it (and gives it back at once).
    auto keyboard_free = [&]() {
        auto* r = xcb_grab_keyboard_reply(c, xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        const bool free = r != nullptr && r->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(r);
        if (free) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return free;
    };
    // A guard, not a timing: a loaded machine can take seconds to start the manager and map windows.
    auto wait_for = [](const std::function<bool()>& ok) {
        for (int i = 0; i < 300; ++i) {
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ok();
    };
    // The manager answers from its event loop before the first window is mapped (XSession waits
    // for that): a window mapped while it is still starting may be left unmapped.
    ASSERT_TRUE(session.window_manager_ready()) << "openbox did not start";
    xcb_window_t windows[2];
    for (int i = 0; i < 2; ++i) {
        windows[i] = xcb_generate_id(c);
        const std::uint32_t values[] = {screen->white_pixel};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, windows[i], screen->root, static_cast<std::int16_t>(40 + 400 * i), 40, 300, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        const std::string title = "pencere-" + std::to_string(i);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, windows[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(title.size()), title.data());
        xcb_map_window(c, windows[i]);
        xcb_flush(c);
        ASSERT_TRUE(wait_for([&] { return active() == windows[i]; })) << "the window manager did not take window " << i;
    }

    // The manager takes a new window into its switching order a moment after it gives it the focus.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    auto backend = make_xtest_input_backend(session.display());
    ASSERT_TRUE(backend->supported());
    const InjectAction alt_tab[] = {key_action(0x38, false, true), key_action(0x0F, false, true), key_action(0x0F, false, false), key_action(0x38, false, false)};
    for (int round = 0; round < 8; ++round) {
        const xcb_window_t before = active();
        ASSERT_EQ(backend->send(alt_tab), 4u);
        const xcb_window_t other = before == windows[0] ? windows[1] : windows[0];
        // The switch first: taking the keyboard while the manager is about to take it would itself
        // spoil the switch.
        const bool switched = wait_for([&] { return active() == other; });
        EXPECT_TRUE(switched && wait_for(keyboard_free))
            << "round " << round << ": the switcher " << (keyboard_free() ? "closed" : "stayed open") << ", active window "
            << active() << " instead of " << other;
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace ryn::platform::input
