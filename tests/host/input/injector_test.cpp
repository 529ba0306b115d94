/*
 * Feeds batches of wire input events to an Injector and compares the native actions that reach a
 * recording fake backend, along with the returned outcome. A batch goes in through
 * translate_input_events, and take_sent hands back what was sent and empties the record, so a test
 * often calls it just to discard earlier actions. The Injector carries state from one batch to the
 * next: the monitor rectangle, the inputs it holds down and the releases still waiting to go out.
 * The backend is declared before the Injector in each test because the Injector sends to it even
 * while being destroyed.
 */
#include "host/input/injector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/host/fake_input_backend.hpp"

namespace ryn::host::input {
namespace {

using platform::input::ActionKind;
using platform::input::InjectAction;
using wire::InputEvent;
using ryn::testing::FakeInputBackend;

using platform::input::button_action;
using platform::input::key_action;
using platform::input::move_action;
using platform::input::wheel_action;

struct Clock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    // The returned function captures this, so the Clock must stay in place and outlive the
    // Injector that calls it. A change to now is seen at the next reading.
    Injector::Clock fn() {
        return [this] { return now; };
    }
};

TEST(Injector, MovesMapIntoTheTargetMonitorIncludingOneLeftOfTheOrigin) {
    FakeInputBackend backend;
    backend.desktop = {{-1280, 0, 3200, 1080}};
    backend.primary = {{0, 0, 1920, 1080}};
    // The rectangle is left, top, width, height. The middle is x = -1280 + 0.5 * 1280 = -640 and y
    // = 0.5 * 1024 = 512. A coordinate of 1.0 would land one pixel past the edge at (0, 1024), so
    // it is held to the last pixel, (-1, 1023).
    backend.monitors["SOL"] = {-1280, 0, 1280, 1024};
    Injector left(backend, MonitorTarget{std::string("SOL")});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The last four moves are dropped, not clamped: 1.0000001 and -0.1 lie outside 0 to 1, and
    // infinity and NaN are no positions. They do not change the outcome of the batch.
    std::vector<InputEvent> batch = {wire::MouseMove{0.5, 0.5}, wire::MouseMove{1.0, 1.0},
                                     wire::MouseMove{0.0, 0.0}, wire::MouseMove{1.0000001, 0.5},
                                     wire::MouseMove{-0.1, 0.5}, wire::MouseMove{inf, 0.5},
                                     wire::MouseMove{0.5, nan}};
    EXPECT_EQ(left.translate_input_events(batch), InjectOutcome::Done);
    EXPECT_EQ(backend.take_sent(), (std::vector<InjectAction>{move_action(-640, 512), move_action(-1, 1023), move_action(-1280, 0)}));

    // No monitor has this name, so the primary one is used: x = 1.0 gives 1919, the last column of
    // 1920.
    Injector gone(backend, MonitorTarget{std::string("YOK")});
    EXPECT_EQ(gone.translate_input_events({wire::MouseMove{1.0, 0.0}}), InjectOutcome::Done);
    EXPECT_EQ(backend.take_sent(), (std::vector<InjectAction>{move_action(1919, 0)}));

    backend.desktop = std::nullopt;  // no usable desktop: moves are skipped, the rest goes on
    Injector blind(backend, MonitorTarget{});
    EXPECT_EQ(blind.translate_input_events({wire::MouseMove{0.5, 0.5}, wire::MouseButton{0, true}}),
              InjectOutcome::Done);
    EXPECT_EQ(backend.take_sent(), (std::vector<InjectAction>{button_action(0, true)}));
}

TEST(Injector, MonitorRectangleIsReusedForUnderOneSecondWhileTheDesktopIsUnchanged) {
    FakeInputBackend backend;
    Clock clock;
    Injector injector(backend, MonitorTarget{}, clock.fn());
    injector.translate_input_events({wire::MouseMove{0.1, 0.1}});
    clock.now += std::chrono::milliseconds(900);
    injector.translate_input_events({wire::MouseMove{0.2, 0.2}});
    EXPECT_EQ(backend.monitor_lookups, 1);
    // Now exactly 1000 ms have passed since the first lookup, which is already too old for reuse;
    // 900 ms was not.
    clock.now += std::chrono::milliseconds(100);
    injector.translate_input_events({wire::MouseMove{0.2, 0.2}});
    EXPECT_EQ(backend.monitor_lookups, 2);
    // The clock stands still here, so the third lookup comes from the changed desktop alone.
    backend.desktop = {{0, 0, 3840, 1080}};
    injector.translate_input_events({wire::MouseMove{0.2, 0.2}});
    EXPECT_EQ(backend.monitor_lookups, 3);
    injector.translate_input_events({wire::MouseButton{0, true}, wire::MouseButton{0, false}});
    // The four batches with a move read the desktop once each, even when the monitor rectangle was
    // reused. That reading is how a changed desktop is noticed.
    EXPECT_EQ(backend.desktop_lookups, 4);  // a batch without moves looks nothing up
}

TEST(Injector, ButtonsWheelsAndKeysTranslate) {
    FakeInputBackend backend;
    Injector injector(backend, MonitorTarget{});
    // Button 5, the unknown key name and the wrongly cased "controlright" yield no action, and
    // neither does a wheel event with both deltas zero. Wheel deltas are limited to 12000 either
    // way. An event with both deltas becomes two actions, vertical first: {-30, 20000} gives 12000
    // and then -30 horizontally.
    std::vector<InputEvent> batch = {
        wire::MouseButton{5, true},        wire::MouseButton{4, true},      wire::MouseButton{4, false},
        wire::Wheel{0, 200},               wire::Wheel{-30, 20000},         wire::Wheel{0, 0},
        wire::Wheel{-20000, 0},            wire::Key{"ControlRight", true}, wire::Key{"controlright", true},
        wire::Key{"NoSuchKey", true},      wire::Key{"ControlRight", false}, wire::Key{"NumLock", true},
        wire::Key{"NumLock", false},
    };
    EXPECT_EQ(injector.translate_input_events(batch), InjectOutcome::Done);
    EXPECT_EQ(backend.take_sent(),
              (std::vector<InjectAction>{button_action(4, true), button_action(4, false), wheel_action(200), wheel_action(12000), wheel_action(-30, true),
                                         wheel_action(-12000, true), key_action(0x1D, true, true), key_action(0x1D, true, false),
                                         key_action(0x45, true, true), key_action(0x45, true, false)}));
    // The presses that were sent all had their release in the same batch, and dropped events were
    // not counted as held.
    EXPECT_EQ(injector.held(), 0u);
}

TEST(Injector, PartlySentBatchKeepsUnsentReleasesOfPressedInputsForNextTime) {
    FakeInputBackend backend;
    Injector injector(backend, MonitorTarget{});
    injector.translate_input_events({wire::Key{"KeyA", true}, wire::MouseButton{2, true}});
    backend.take_sent();
    // The backend takes the first three actions: B down, left button down, left button up. The
    // other four are refused.
    backend.accept_limit = 3;
    std::vector<InputEvent> batch = {wire::Key{"KeyB", true}, wire::MouseButton{0, true},
                                     wire::MouseButton{0, false}, wire::Key{"KeyA", false},
                                     wire::MouseButton{2, false}, wire::Key{"KeyC", true},
                                     wire::Key{"KeyD", false}};
    EXPECT_EQ(injector.translate_input_events(batch), InjectOutcome::Blocked);
    EXPECT_EQ(injector.held(), 3u);  // A, B and the right button; the left went down and up
    // Of the refused actions, only the releases of A and the right button are kept, as those
    // inputs are really down. The press of C is dropped, and so is the release of D, which was not
    // held.
    EXPECT_EQ(injector.pending_releases(), (std::vector<InjectAction>{key_action(0x1E, false, false), button_action(2, false)}));

    backend.accept_limit.reset();
    backend.take_sent();
    // The waiting releases go out ahead of the new batch's own move, leaving just B held.
    EXPECT_EQ(injector.translate_input_events({wire::MouseMove{0.0, 0.0}}), InjectOutcome::Done);
    EXPECT_EQ(backend.take_sent(), (std::vector<InjectAction>{key_action(0x1E, false, false), button_action(2, false), move_action(0, 0)}));
    EXPECT_EQ(injector.held(), 1u);
    EXPECT_EQ(injector.release_all_pressed(), InjectOutcome::Done);
    EXPECT_EQ(backend.take_sent(), (std::vector<InjectAction>{key_action(0x30, false, false)}));
}

TEST(Injector, PrivilegedReceivingWindowsAndAMissingBackendAreReported) {
    FakeInputBackend backend;
    Injector injector(backend, MonitorTarget{});
    backend.focused_elevated = true;
    // Mouse buttons go to the window under the pointer, so a privileged window with the keyboard
    // focus does not affect them.
    EXPECT_EQ(injector.translate_input_events({wire::MouseButton{0, true}, wire::MouseButton{0, false}}),
              InjectOutcome::Done);
    EXPECT_EQ(injector.translate_input_events({wire::Key{"KeyA", true}}), InjectOutcome::ElevatedWindow);
    EXPECT_EQ(injector.held(), 1u);  // it went out; only where it landed is in doubt
    backend.focused_elevated = false;
    backend.pointer_elevated = true;
    EXPECT_EQ(injector.translate_input_events({wire::Wheel{0, 120}}), InjectOutcome::ElevatedWindow);
    // A move on its own is not reported, although the window under the pointer is privileged.
    EXPECT_EQ(injector.translate_input_events({wire::MouseMove{0.3, 0.3}}), InjectOutcome::Done);

    backend.is_supported = false;
    backend.take_sent();
    EXPECT_EQ(injector.translate_input_events({wire::Key{"KeyA", false}}), InjectOutcome::Unsupported);
    EXPECT_TRUE(backend.take_sent().empty());
    // A is still held, so its release is kept for later even though the backend could take
    // nothing.
    EXPECT_EQ(injector.pending_releases(), (std::vector<InjectAction>{key_action(0x1E, false, false)}));
}

TEST(Injector, DroppingReleasesWhatItHolds) {
    FakeInputBackend backend;
    {
        Injector injector(backend, MonitorTarget{});
        injector.translate_input_events({wire::MouseButton{3, true}, wire::Key{"ShiftLeft", true}});
        // The presses are discarded here, so what is read after the scope was sent by the
        // destructor.
        backend.take_sent();
    }
    EXPECT_EQ(backend.take_sent(), (std::vector<InjectAction>{button_action(3, false), key_action(0x2A, false, false)}));
    {
        Injector injector(backend, MonitorTarget{});
        // With this off, the destructor leaves ShiftLeft down and sends nothing.
        injector.release_on_drop = false;
        injector.translate_input_events({wire::Key{"ShiftLeft", true}});
        backend.take_sent();
    }
    EXPECT_TRUE(backend.take_sent().empty());
}

}  // namespace
}  // namespace ryn::host::input
