// Sharing a real X screen (Xvfb with two RandR monitors) to a viewer over loopback: where its
// input lands, that nothing it pressed stays down, and that a quality change reaches what the
// viewer receives.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>

#include "app/crash/fault_hook.hpp"
#include "host/input/held_inputs.hpp"
#include "host/input/injector.hpp"
#include "app/shell/exit_sequence.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "platform/input/input_backend.hpp"
#include "testing/eventually.hpp"
#include "testing/host/hosting_fixture.hpp"
#include "testing/x11/x11_draw.hpp"
#include "testing/x11/x_session.hpp"
#include "testing/x11/x_witness.hpp"
#include "viewer/session/session.hpp"
#include "viewer/session/video_reader.hpp"

namespace ryn::app::hosting {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;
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
        if (auto connected = f.connect_approved(viewer); !connected) throw std::runtime_error(connected.message());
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
        ASSERT_TRUE(s.viewer.send({wire::MouseMove{nx, ny}}));
        const int px = *host::input::monitor_fraction_to_pixel(nx, 0, 500, 0, 1280);
        const int py = *host::input::monitor_fraction_to_pixel(ny, 0, 800, 0, 800);
        EXPECT_LT(px, 500);
        EXPECT_TRUE(eventually([&] { return x.pointer() == std::pair<int, int>{px, py}; }, 5s))
            << nx << "," << ny << " -> " << px << "," << py << " got " << x.pointer().first << "," << x.pointer().second;
    }

    // Clicks of the five buttons reach the window as X buttons 1, 2, 3, 8 and 9.
    (void)x.presses();
    std::vector<wire::InputEvent> clicks;
    for (std::uint8_t b = 0; b < 5; ++b) {
        clicks.push_back(wire::MouseButton{b, true});
        clicks.push_back(wire::MouseButton{b, false});
    }
    ASSERT_TRUE(s.viewer.send(clicks));
    std::map<int, int> seen;
    EXPECT_TRUE(eventually([&] {
        for (auto [button, n] : x.presses()) seen[button] += n;
        return seen.size() >= 5;
    }, 5s));
    EXPECT_EQ(seen, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {8, 1}, {9, 1}}));

    // Wheel: two notches up and a half that is carried to the next event, one notch right.
    ASSERT_TRUE(s.viewer.send({wire::Wheel{0, 240}, wire::Wheel{0, 60}, wire::Wheel{0, 60},
                               wire::Wheel{120, 0}}));
    seen.clear();
    EXPECT_TRUE(eventually([&] {
        for (auto [button, n] : x.presses()) seen[button] += n;
        return seen[4] >= 3 && seen[7] >= 1;
    }, 5s));
    EXPECT_EQ(seen, (std::map<int, int>{{4, 3}, {7, 1}}));

    // Keys go down and come up on the server, and the window receives them.
    (void)x.key_presses();
    ASSERT_TRUE(s.viewer.send({wire::Key{"ShiftLeft", true}, wire::Key{"KeyA", true}}));
    EXPECT_TRUE(eventually([&] { return x.key_down(kKeyA) && x.key_down(kShiftLeft); }, 5s));
    ASSERT_TRUE(s.viewer.send({wire::Key{"KeyA", false}, wire::Key{"ShiftLeft", false}}));
    EXPECT_TRUE(eventually([&] { return !x.key_down(kKeyA) && !x.key_down(kShiftLeft); }, 5s));
    const auto keys = x.key_presses();
    EXPECT_EQ(keys.count(kKeyA), 1u);
    EXPECT_EQ(keys.count(kShiftLeft), 1u);
    EXPECT_EQ(host::input::count_held_inputs(), 0u);
}

TEST(SharingOnX, WhatTheViewerHeldIsReleasedWhenItsSessionEnds) {
    REQUIRE_X(desk().session);
    XWitness& x = *desk().witness;
    SharedLeftMonitor s;
    ASSERT_TRUE(s.viewer.send({wire::MouseMove{0.5, 0.5}, wire::Key{"KeyA", true}, wire::MouseButton{0, true}}));
    ASSERT_TRUE(eventually([&] { return x.key_down(kKeyA) && (x.button_mask() & XCB_BUTTON_MASK_1); }, 5s));
    s.viewer.disconnect();
    EXPECT_TRUE(eventually([&] { return !x.key_down(kKeyA) && !(x.button_mask() & XCB_BUTTON_MASK_1); }, 10s));
    EXPECT_TRUE(eventually([] { return host::input::count_held_inputs() == 0; }, 5s));
}

TEST(SharingOnX, WhatTheViewerHeldIsReleasedWhenSharingStops) {
    REQUIRE_X(desk().session);
    XWitness& x = *desk().witness;
    SharedLeftMonitor s;
    ASSERT_TRUE(s.viewer.send({wire::Key{"ShiftLeft", true}}));
    ASSERT_TRUE(eventually([&] { return x.key_down(kShiftLeft); }, 5s));
    s.f.run(s.f.state->hosting->stop_sharing(std::nullopt));
    EXPECT_FALSE(x.key_down(kShiftLeft));
    EXPECT_EQ(host::input::count_held_inputs(), 0u);
    EXPECT_EQ(s.f.last_state()["running"], false);
}

TEST(SharingOnX, WhatTheViewerHeldIsReleasedAtExit) {
    REQUIRE_X(desk().session);
    XWitness& x = *desk().witness;
    SharedLeftMonitor s;
    ASSERT_TRUE(s.viewer.send({wire::Key{"KeyA", true}}));
    ASSERT_TRUE(eventually([&] { return x.key_down(kKeyA); }, 5s));
    shell::on_exit(s.f.state.get());
    EXPECT_FALSE(x.key_down(kKeyA));
    EXPECT_EQ(host::input::count_held_inputs(), 0u);
}

// A window over a small area at the screen's origin whose pixels are new noise all the time, so
// that every captured frame differs from the last and costs the encoder many bits.
class ChangingPicture {
public:
    ChangingPicture(const std::string& display, std::uint16_t width, std::uint16_t height)
        : width_(width), height_(height) {
        c_ = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        depth_ = screen->root_depth;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        painter_ = std::thread([this] { paint(); });
    }
    ~ChangingPicture() {
        stop_ = true;
        painter_.join();
        xcb_destroy_window(c_, window_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        xcb_disconnect(c_);
    }

private:
    void paint() {
        std::mt19937 random(7);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width_) * height_);
        while (!stop_) {
            for (auto& p : pixels) p = random() & 0xFFFFFFu;
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, width_, height_, 0, 0, 0, depth_,
                          static_cast<std::uint32_t>(pixels.size() * 4), reinterpret_cast<const std::uint8_t*>(pixels.data()));
            // A round trip per picture keeps this painter from running ahead of the server.
            std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
            std::this_thread::sleep_for(3ms);
        }
    }

    std::uint16_t width_;
    std::uint16_t height_;
    std::uint8_t depth_ = 24;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> stop_{false};
    std::thread painter_;
};

struct Received {
    double frames_per_second = 0;
    double bits_per_second = 0;
};

// What reaches the viewer over `window` after the new quality had `settle` to take effect, measured
// window after window until `reached` holds for one (at most `windows` of them; the last is
// returned). On a loaded machine the host's bit-rate control may hold the encoder below a new,
// higher setting for a while, and frames encoded before a change may still be on their way: the
// figures are taken once the change shows, however long that takes here, not at a fixed moment.
Received measure_after(SharingFixture& f, viewer::session::ViewerVideoCounters& counters, settings::VideoQuality quality,
                       std::chrono::milliseconds settle, std::chrono::milliseconds window,
                       const std::function<bool(const Received&)>& reached, int windows = 12) {
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().quality = quality;
    }
    f.run(f.state->hosting->apply_settings());
    std::this_thread::sleep_for(settle);
    Received r;
    for (int i = 0; i < windows; ++i) {
        const std::uint64_t frames = counters.frames_received.load();
        const std::uint64_t bytes = counters.bytes_received.load();
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        r = {static_cast<double>(counters.frames_received.load() - frames) / seconds,
             static_cast<double>(counters.bytes_received.load() - bytes) * 8 / seconds};
        if (reached(r)) break;
        std::printf("not yet (%d): %.1f frames/s %.2f Mbit/s\n", i, r.frames_per_second, r.bits_per_second / 1e6);
    }
    return r;
}

// Local session (loopback): low asks for 30 frames per second and 4 Mbit/s, high for 60 and
// 25 Mbit/s. The figures are compared with each other and with the low setting's caps, never
// with a speed the machine must reach.
TEST(SharingOnX, AQualityChangeReachesTheViewerAsItsBitRateWithoutReconnecting) {
    REQUIRE_X(desk().session);
    ChangingPicture picture(desk().session.display(), 200, 160);
    SharedLeftMonitor s;
    const auto session = s.viewer.viewer_state().current_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->video_counters);
    viewer::session::ViewerVideoCounters& counters = *session->video_counters;
    ASSERT_TRUE(eventually([&] { return counters.frames_received.load() > 10; }, 20s));

    // Each setting's figures once its change shows (the checks below, with a bound of windows).
    auto low_caps = [](const Received& r) {
        return r.frames_per_second > 2.0 && r.frames_per_second < 36.0 && r.bits_per_second < 5.5e6;
    };
    const Received low = measure_after(s.f, counters, settings::VideoQuality::Low, 1500ms, 5s, low_caps);
    const Received high = measure_after(s.f, counters, settings::VideoQuality::High, 1500ms, 5s,
                                        [&](const Received& r) { return r.bits_per_second > 1.5 * low.bits_per_second; });
    const Received low_again = measure_after(s.f, counters, settings::VideoQuality::Low, 1500ms, 5s, [&](const Received& r) {
        return low_caps(r) && high.bits_per_second > 1.5 * r.bits_per_second;
    });
    std::printf("received: low %.1f frames/s %.2f Mbit/s, high %.1f frames/s %.2f Mbit/s, low again %.1f frames/s "
                "%.2f Mbit/s\n",
                low.frames_per_second, low.bits_per_second / 1e6, high.frames_per_second, high.bits_per_second / 1e6,
                low_again.frames_per_second, low_again.bits_per_second / 1e6);

    EXPECT_GT(low.frames_per_second, 2.0);
    // The low setting's 30 frames per second hold while it is set. A machine fast enough shows
    // more at the high setting; a loaded one reaches neither rate, so the frame rates are printed
    // but not compared.
    EXPECT_LT(low.frames_per_second, 36.0);
    EXPECT_LT(low_again.frames_per_second, 36.0);
    // The bit rate follows the setting both ways: 4 Mbit/s hold the noise back, 25 Mbit/s do not.
    EXPECT_LT(low.bits_per_second, 5.5e6);
    EXPECT_LT(low_again.bits_per_second, 5.5e6);
    EXPECT_GT(high.bits_per_second, 1.5 * std::max(low.bits_per_second, low_again.bits_per_second));
    // All of it on the one session the viewer opened at the start.
    EXPECT_EQ(s.viewer.viewer_state().current_session(), session);
    EXPECT_TRUE(s.viewer.connected());
    EXPECT_FALSE(s.viewer.closed_reason());
}

}  // namespace
}  // namespace ryn::app::hosting
