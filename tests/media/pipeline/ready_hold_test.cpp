// A capture made ready for a viewer being admitted: everything but the reading of the screen is
// built, the reading starts only with a subscriber and stops when the last one leaves, and the
// release of the last hold takes the rest down.

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/host/pipeline_fixtures.hpp"

namespace ryn::media::pipeline {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;

TEST(ReadyHold, ScreenIsReadOnlyForSubscribersAndTheHoldIsReleasedWhole) {
    auto screen = std::make_shared<ryn::testing::FakeBackend>();
    screen->frame_period = 5ms;
    CapturePlatform p = testing::pattern_platform();
    p.capture = screen;
    source::CaptureConfig c;
    c.source = source::MonitorSource{0};
    c.hardware_encoder = false;
    auto started = start_capture(c, p);
    ASSERT_TRUE(started.has_value());
    auto h = *started;
    auto state = h->subscribe_state();

    // Held twice (two viewers being admitted): ready, with a warm encoder, and nothing read.
    h->hold_ready(true);
    h->hold_ready(true);
    ASSERT_TRUE(testing::eventually([&] { return screen->sessions_open.load() == 1 && h->startup().encoder_open.has_value(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(screen->sessions_reading.load(), 0);
    EXPECT_EQ(screen->frames_delivered.load(), 0u);
    EXPECT_EQ(h->stats().frames_captured, 0u);
    EXPECT_EQ(state.borrow().kind, source::CaptureState::Kind::Idle) << "a pipeline made ready is not a capture starting";
    EXPECT_EQ(screen->sessions_created.load(), 1u);

    // A subscriber: the prepared session starts reading and the first chunk is a key frame.
    {
        auto rx = h->subscribe();
        auto first = rx.receive_for(5s);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->key_frame);
        EXPECT_EQ(screen->sessions_created.load(), 1u) << "the session made ready is the one that reads";
        EXPECT_EQ(screen->sessions_reading.load(), 1);
        ASSERT_TRUE(h->startup().first_encode.has_value());
        EXPECT_LE(*h->startup().encoder_open, *h->startup().reading_started);
        EXPECT_LE(*h->startup().reading_started, *h->startup().first_grab);
    }

    // The subscriber left while a viewer is still being admitted: reading stops, the rest stays.
    ASSERT_TRUE(testing::eventually([&] { return screen->sessions_reading.load() == 0; }));
    const auto delivered = screen->frames_delivered.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(screen->frames_delivered.load(), delivered);
    EXPECT_TRUE(testing::eventually([&] { return screen->sessions_open.load() == 1; }));

    // Releases below zero are ignored; the last real release takes the pipeline down.
    h->hold_ready(false);
    EXPECT_EQ(h->ready_holders(), 1);
    h->hold_ready(false);
    h->hold_ready(false);
    EXPECT_EQ(h->ready_holders(), 0);
    EXPECT_TRUE(testing::eventually([&] { return screen->sessions_open.load() == 0; }));
    h->stop();
}

// A monitor capture with the software encoder only, over a library that counts the encoders it
// makes; `before` is the count once the start's own check of the encoder is done.
struct CountingRig {
    std::shared_ptr<ryn::testing::FakeBackend> screen = std::make_shared<ryn::testing::FakeBackend>();
    std::shared_ptr<ryn::testing::FakeLibrary> library = std::make_shared<ryn::testing::FakeLibrary>(
        std::vector<ryn::testing::FakeLibrary::Candidate>{}, std::make_shared<ryn::testing::FakeLog>(), *platform::encoder::load_library());
    std::shared_ptr<CaptureHandle> handle;
    std::uint32_t before = 0;

    CountingRig() {
        screen->frame_period = 5ms;
        CapturePlatform p;
        p.capture = screen;
        p.encoders = library;
        source::CaptureConfig c;
        c.source = source::MonitorSource{0};
        c.hardware_encoder = false;
        auto started = start_capture(c, p);
        EXPECT_TRUE(started.has_value());
        if (started) handle = *started;
        before = library->software_made.load();
    }
    ~CountingRig() {
        if (handle) handle->stop();
    }
};

// Opening the encoder and building the capture each take tens of milliseconds before a first
// picture, and neither needs the other: the encoder is opened while the capture is built. Here
// the capture's building waits for a software encoder to be made; built one after the other, it
// would wait in vain.
TEST(ReadyHold, TheEncoderIsOpenedWhileTheCaptureIsBuiltAndThatOneIsUsed) {
    std::atomic<bool> made_meanwhile{false};  // outlives the capture, whose build sets it
    CountingRig rig;
    ASSERT_TRUE(rig.handle);
    {
        std::lock_guard lock(rig.screen->mutex);
        rig.screen->on_create_session = [&] {
            made_meanwhile = testing::eventually([&] { return rig.library->software_made.load() > rig.before; }, 3000ms);
        };
    }
    rig.handle->hold_ready(true);
    ASSERT_TRUE(testing::eventually([&] { return rig.screen->sessions_open.load() == 1 && rig.handle->startup().encoder_open.has_value(); }));
    EXPECT_TRUE(made_meanwhile.load());
    EXPECT_EQ(rig.library->software_made.load(), rig.before + 1) << "the encoder opened meanwhile is the one kept";
    {
        auto rx = rig.handle->subscribe();
        auto first = rx.receive_for(5s);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->key_frame);
    }
    rig.handle->hold_ready(false);
}

// A capture that cannot be built is retried; only its first attempt opens an encoder ahead, so
// that the retries do not each open (and drop) one.
TEST(ReadyHold, ACaptureThatKeepsFailingToBuildGetsNoEncoderOpenedAheadOnItsRetries) {
    testing::LogCapture logs;
    CountingRig rig;
    ASSERT_TRUE(rig.handle);
    {
        std::lock_guard lock(rig.screen->mutex);
        rig.screen->session_error = "oturum kurulamadı";
    }
    rig.handle->hold_ready(true);
    ASSERT_TRUE(testing::eventually([&] { return logs.count("ekran yakalama yeniden kuruluyor") >= 3; }));
    EXPECT_EQ(rig.library->software_made.load(), rig.before + 1);
    rig.handle->hold_ready(false);
}

}  // namespace
}  // namespace ryn::media::pipeline
