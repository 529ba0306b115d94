#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstring>
#include <map>

#include "platform/input/input_backend.hpp"
#include "testing/x_session.hpp"
#include "testing/x_witness.hpp"

namespace ryn::platform::input {
namespace {

using ryn::testing::XSession;
using ryn::testing::XWitness;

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
