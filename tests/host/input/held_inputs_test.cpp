/*
 * Records presses in a table reached through free functions and checks what is held, what is sent
 * to let go of it, and what stays behind. The table and its backend pointer outlive a single test,
 * so the fixture resets both around each one. Releases end up in a fake backend, whose record the
 * tests read.
 */
#include "host/input/held_inputs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/input/scan_codes.hpp"
#include "testing/host/fake_input_backend.hpp"

namespace ryn::host::input {
namespace {

using platform::input::ActionKind;
using ryn::testing::FakeInputBackend;

class HeldInputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_held_inputs();
        set_held_input_backend(&backend);
    }
    // The backend is a member of the fixture, so its pointer is withdrawn before the object goes
    // away.
    void TearDown() override {
        set_held_input_backend(nullptr);
        clear_held_inputs();
    }
    FakeInputBackend backend;
};

TEST_F(HeldInputsTest, KeysOccupyOneSlotPerScanCodeAndExtendedFlag) {
    track_held_input(wire::Key{"ControlLeft", true});
    track_held_input(wire::Key{"ControlLeft", true});
    track_held_input(wire::Key{"ControlRight", true});
    track_held_input(wire::Key{"KeyQ", false});       // never recorded: nothing changes
    track_held_input(wire::Key{"NoSuchKey", true});  // not a key of the table
    track_held_input(wire::MouseButton{1, true});
    track_held_input(wire::MouseButton{7, true});
    track_held_input(wire::MouseMove{0.5, 0.5});
    EXPECT_EQ(count_held_inputs(), 3u);
    // Buttons come first although they were pressed last. Both Control keys share scan code 0x1D
    // and are told apart by the extended flag alone. Passing false leaves the entries in place:
    // the second call below still finds the right Control without a new press.
    EXPECT_EQ(take_held_inputs(false),
              (std::vector<HeldInput>{{HeldInput::Kind::Button, 1, 0, false},
                                      {HeldInput::Kind::Key, 0, 0x1D, false},
                                      {HeldInput::Kind::Key, 0, 0x1D, true}}));
    track_held_input(wire::Key{"ControlLeft", false});
    track_held_input(wire::MouseButton{1, false});
    EXPECT_EQ(take_held_inputs(false), (std::vector<HeldInput>{{HeldInput::Kind::Key, 0, 0x1D, true}}));
}

TEST_F(HeldInputsTest, ReleaseEmptiesTheTableAndResendKeepsIt) {
    EXPECT_EQ(release_held_inputs(), 0u);
    EXPECT_EQ(backend.calls, 0);

    track_held_input(wire::MouseButton{0, true});
    track_held_input(wire::Key{"AltRight", true});
    resend_held_releases();
    resend_held_releases();
    EXPECT_EQ(count_held_inputs(), 2u);
    // Two entries sent twice make four. Taking them also empties the fake's record, so the later
    // check sees just the final release.
    EXPECT_EQ(backend.take_sent().size(), 4u);

    EXPECT_EQ(release_held_inputs(), 2u);
    EXPECT_EQ(count_held_inputs(), 0u);
    auto sent = backend.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, ActionKind::Button);
    EXPECT_FALSE(sent[0].down);
    EXPECT_EQ(sent[1].kind, ActionKind::Key);
    EXPECT_EQ(sent[1].scan, 0x38);
    // Without the flag, 0x38 would mean the left Alt, and the right one would stay down.
    EXPECT_TRUE(sent[1].extended);
    EXPECT_FALSE(sent[1].down);
}

TEST_F(HeldInputsTest, ATwentyFifthKeyIsNotRecorded) {
    const char* names[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                           "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                           "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY"};
    for (const char* n : names) track_held_input(wire::Key{n, true});
    track_held_input(wire::MouseButton{4, true});
    // The button still fits with the key slots full, so keys cannot crowd it out.
    EXPECT_EQ(count_held_inputs(), kHeldKeySlots + 1);
    track_held_input(wire::Key{"KeyY", false});  // never recorded
    EXPECT_EQ(count_held_inputs(), kHeldKeySlots + 1);
}

TEST_F(HeldInputsTest, ConcurrentReleasesTakeEachEntryOnce) {
    track_held_input(wire::MouseButton{0, true});
    for (const char* n : {"KeyA", "KeyB", "KeyC", "KeyD"}) track_held_input(wire::Key{n, true});
    std::atomic<std::size_t> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { total += release_held_inputs(); });
    for (auto& t : threads) t.join();
    // One button and four keys. An entry taken by two threads would push the sum above five, and
    // one lost between them would leave it below; the backend's record must agree.
    EXPECT_EQ(total.load(), 5u);
    EXPECT_EQ(backend.take_sent().size(), 5u);
}

}  // namespace
}  // namespace ryn::host::input
