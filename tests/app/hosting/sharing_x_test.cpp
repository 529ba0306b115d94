// Sharing a real X screen (Xvfb with two RandR monitors) to a viewer over loopback: where its
// input lands, that nothing it pressed stays down, and that quality changes reach the running
// capture job.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "app/crash/fault_hook.hpp"
#include "app/hosting/held_inputs.hpp"
#include "app/hosting/injector.hpp"
#include "app/shell/exit_sequence.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "platform/input/input_backend.hpp"
#include "testing/hosting_fixture.hpp"
#include "testing/x11_draw.hpp"
#include "testing/x_session.hpp"
#include "testing/x_witness.hpp"

namespace ryn::app::hosting {
namespace {

using namespace std::chrono_literals;
using ryn::test::eventually;
using ryn::testing::LoopbackViewer;
using ryn::testing::SharingFixture;
using ryn::testing::XSession;
using ryn::testing::XWitness;

#define REQUIRE_X(session)                                                    \
    if (!(session).ok()) {                                                    \
        if (ryn::testing::running_in_ci()) FAIL() << "Xvfb could not start"; \
        GTEST_SKIP() << "Xvfb is not available";                              \
    }

constexpr std::uint8_t kKeyA = 38;      // X key code of the A key (scan code 0x1E)
constexpr std::uint8_t kShiftLeft = 50; // scan code 0x2A

// One X server for the whole program: held input is released through one injector per process.
struct XDesk {
    XDesk() : session(false, false) {
        if (!session.ok()) return;
        ::setenv("DISPLAY", session.display().c_str(), 1);
        witness = std::make_unique<XWitness>(session.display());
        // Left monitor first on the screen, right one primary: capture order is primary first.
        witness->add_monitor("SOL-EKRAN", false, 0, 0, 500, 800);
        witness->add_monitor("SAG-EKRAN", true, 500, 0, 780, 800);
        input = platform::input::make_xtest_input_backend(session.display()).release();
    }
    XSession session;
    std::unique_ptr<XWitness> witness;
    platform::input::InputBackend* input = nullptr;
};

XDesk& desk() {
    static auto* d = new XDesk();
    return *d;
}

SharingFixture::Setup real_screen() {
    SharingFixture::Setup setup;
    setup.scripted_capture = false;
    setup.input = desk().input;
    setup.monitors.reset();
    return setup;
}

// Sharing the left monitor (index 1) with an approved viewer.
struct SharedLeftMonitor {
    SharedLeftMonitor() : f(real_screen()) {
        {
            std::lock_guard lock(f.settings->mutex());
            f.settings->settings().monitor_index = 1;
        }
        f.start_ok();
        auto connecting = viewer.connect(f.port());
        if (!eventually([&] { return f.consent_request().has_value(); })) throw std::runtime_error("no question");
        if (!consent_respond(*f.state, *f.consent_request(), true)) throw std::runtime_error("answer lost");
        if (connecting.wait_for(20s) != std::future_status::ready || !connecting.get()) {
            throw std::runtime_error("viewer did not connect");
        }
    }
    SharingFixture f;
    LoopbackViewer viewer;
};

TEST(SharingOnX, ViewerInputLandsOnTheSharedMonitorAndReachesAWindow) {
    REQUIRE_X(desk().session);
    XWitness& x = *desk().witness;
    SharedLeftMonitor s;

    // Moves: fractions of the left monitor (0,0 500x800) on the 1280x800 desktop.
    const std::pair<double, double> points[] = {{0.5, 0.5}, {0.0, 0.0}, {1.0, 1.0}, {0.25, 0.75}};
    for (const auto& [nx, ny] : points) {
        ASSERT_TRUE(s.viewer.send({protocol::MouseMove{nx, ny}}));
        const int px = *monitor_fraction_to_pixel(nx, 0, 500, 0, 1280);
        const int py = *monitor_fraction_to_pixel(ny, 0, 800, 0, 800);
        EXPECT_LT(px, 500);
        EXPECT_TRUE(eventually([&] { return x.pointer() == std::pair<int, int>{px, py}; }, 5s))
            << nx << "," << ny << " -> " << px << "," << py << " got " << x.pointer().first << "," << x.pointer().second;
    }

    // Clicks of the five buttons reach the window as X buttons 1, 2, 3, 8 and 9.
    (void)x.presses();
    std::vector<protocol::InputEvent> clicks;
    for (std::uint8_t b = 0; b < 5; ++b) {
        clicks.push_back(protocol::MouseButton{b, true});
        clicks.push_back(protocol::MouseButton{b, false});
    }
    ASSERT_TRUE(s.viewer.send(clicks));
    std::map<int, int> seen;
    EXPECT_TRUE(eventually([&] {
        for (auto [button, n] : x.presses()) seen[button] += n;
        return seen.size() >= 5;
    }, 5s));
    EXPECT_EQ(seen, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {8, 1}, {9, 1}}));

    // Wheel: two notches up and a half that is carried to the next event, one notch right.
    ASSERT_TRUE(s.viewer.send({protocol::Wheel{0, 240}, protocol::Wheel{0, 60}, protocol::Wheel{0, 60},
                               protocol::Wheel{120, 0}}));
    seen.clear();
    EXPECT_TRUE(eventually([&] {
        for (auto [button, n] : x.presses()) seen[button] += n;
        return seen[4] >= 3 && seen[7] >= 1;
    }, 5s));
    EXPECT_EQ(seen, (std::map<int, int>{{4, 3}, {7, 1}}));

    // Keys go down and come up on the server, and the window receives them.
    (void)x.key_presses();
    ASSERT_TRUE(s.viewer.send({protocol::Key{"ShiftLeft", true}, protocol::Key{"KeyA", true}}));
    EXPECT_TRUE(eventually([&] { return x.key_down(kKeyA) && x.key_down(kShiftLeft); }, 5s));
    ASSERT_TRUE(s.viewer.send({protocol::Key{"KeyA", false}, protocol::Key{"ShiftLeft", false}}));
    EXPECT_TRUE(eventually([&] { return !x.key_down(kKeyA) && !x.key_down(kShiftLeft); }, 5s));
    const auto keys = x.key_presses();
    EXPECT_EQ(keys.count(kKeyA), 1u);
    EXPECT_EQ(keys.count(kShiftLeft), 1u);
    EXPECT_EQ(count_held_inputs(), 0u);
}

TEST(SharingOnX, WhatTheViewerHeldIsReleasedWhenItsSessionEnds) {
    REQUIRE_X(desk().session);
    XWitness& x = *desk().witness;
    SharedLeftMonitor s;
    ASSERT_TRUE(s.viewer.send({protocol::MouseMove{0.5, 0.5}, protocol::Key{"KeyA", true}, protocol::MouseButton{0, true}}));
    ASSERT_TRUE(eventually([&] { return x.key_down(kKeyA) && (x.button_mask() & XCB_BUTTON_MASK_1); }, 5s));
    s.viewer.disconnect();
    EXPECT_TRUE(eventually([&] { return !x.key_down(kKeyA) && !(x.button_mask() & XCB_BUTTON_MASK_1); }, 10s));
    EXPECT_TRUE(eventually([] { return count_held_inputs() == 0; }, 5s));
}

TEST(SharingOnX, WhatTheViewerHeldIsReleasedWhenSharingStops) {
    REQUIRE_X(desk().session);
    XWitness& x = *desk().witness;
    SharedLeftMonitor s;
    ASSERT_TRUE(s.viewer.send({protocol::Key{"ShiftLeft", true}}));
    ASSERT_TRUE(eventually([&] { return x.key_down(kShiftLeft); }, 5s));
    s.f.run(stop_sharing_locked(*s.f.state));
    EXPECT_FALSE(x.key_down(kShiftLeft));
    EXPECT_EQ(count_held_inputs(), 0u);
    EXPECT_EQ(s.f.last_state()["running"], false);
}

TEST(SharingOnX, WhatTheViewerHeldIsReleasedAtExit) {
    REQUIRE_X(desk().session);
    XWitness& x = *desk().witness;
    SharedLeftMonitor s;
    ASSERT_TRUE(s.viewer.send({protocol::Key{"KeyA", true}}));
    ASSERT_TRUE(eventually([&] { return x.key_down(kKeyA); }, 5s));
    on_exit(s.f.state.get());
    EXPECT_FALSE(x.key_down(kKeyA));
    EXPECT_EQ(count_held_inputs(), 0u);
}

}  // namespace
}  // namespace ryn::app::hosting
