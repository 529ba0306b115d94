/*
 * Drives sharing through HostingSharingCommands on top of a fixture that stands in for screen
 * capture. Each test builds the commands over the fixture's shared state, runs the asynchronous
 * calls to completion with `f.run`, then compares what the commands report with what the fixture's
 * capture job and audit rows recorded. The cases cover restarting, plain start and stop, the
 * encoder's name and the end of the program.
 */
#include "app/commands/hosting_sharing_commands.hpp"

#include <gtest/gtest.h>

#include "app/hosting/capture_texts.hpp"
#include "app/hosting/hosting.hpp"
#include "testing/hosting_fixture.hpp"

namespace ryn::app {
namespace {

using namespace std::chrono_literals;
using ryn::testing::SharingFixture;

TEST(HostingSharingCommands, RestartAfterSavedSettingsTellsWhetherSharingCameBackOrWhyNot) {
    SharingFixture f;
    HostingSharingCommands sharing(f.state);

    // Nothing running: nothing restarted, nothing to warn about.
    auto restart = f.run(sharing.restart_with_saved_settings());
    EXPECT_FALSE(restart.host_restarted);
    EXPECT_FALSE(restart.warning);

    f.start_ok();
    restart = f.run(sharing.restart_with_saved_settings());
    EXPECT_TRUE(restart.host_restarted);
    EXPECT_FALSE(restart.warning);
    EXPECT_TRUE(sharing.host_state().running);

    {
        // The fixture's mutex guards this field. Setting it leaves the running job alone and makes
        // the next start fail, so the restart closes the old run and cannot open a new one.
        std::lock_guard lock(f.mutex);
        f.capture_failure = capture::CaptureFailure{"yok", capture::CaptureFailureKind::NoMonitor};
    }
    restart = f.run(sharing.restart_with_saved_settings());
    EXPECT_FALSE(restart.host_restarted);
    ASSERT_TRUE(restart.warning);
    // The warning is the fixed prefix followed by the text for this kind of failure; the raw "yok"
    // does not appear in it.
    EXPECT_EQ(*restart.warning, std::string(kRestartFailedWarning) +
                                    std::string(hosting::capture_failure_message(capture::CaptureFailureKind::NoMonitor)));
    // rfind from position 0 is a starts-with test. It spells the sentence out, so a change to the
    // constant used above is noticed too.
    EXPECT_EQ(restart.warning->rfind("Ayarlar kaydedildi; ancak paylaşım yeni ayarlarla yeniden açılamadı ve kapatıldı. ", 0), 0u);
    EXPECT_FALSE(sharing.host_state().running);
}

TEST(HostingSharingCommands, StartStopStateAndAnswersGoThroughHostingControl) {
    SharingFixture f;
    HostingSharingCommands sharing(f.state);
    EXPECT_FALSE(sharing.host_state().running);
    auto started = f.run(sharing.start_sharing());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(started->running);
    EXPECT_TRUE(sharing.host_state().running);
    EXPECT_EQ(sharing.internet_state(), sharing.host_state().internet);
    // No question waits and no session is open.
    EXPECT_FALSE(sharing.consent_respond((std::uint64_t{1} << 32) | 1, true));
    EXPECT_FALSE(f.run(sharing.disconnect_session(std::nullopt)));
    f.run(sharing.stop_sharing());
    EXPECT_FALSE(sharing.host_state().running);
    // One stop for one run: neither the refused disconnect nor the stop itself may end the capture
    // a second time.
    EXPECT_EQ(f.capture()->stop_count(), 1);
}

TEST(HostingSharingCommands, TheEncoderIsTheRunningCaptureJobsAndNothingWithoutSharing) {
    SharingFixture f;
    HostingSharingCommands sharing(f.state);
    EXPECT_FALSE(sharing.encoder_snapshot());
    f.start_ok();
    // A job that has not named its encoder yet.
    EXPECT_FALSE(sharing.encoder_snapshot());
    // An empty name counts as no encoder yet, so the snapshot stays empty although the job has
    // reported something.
    f.capture()->set_encoder(capture::EncoderInfo{"", false});
    EXPECT_FALSE(sharing.encoder_snapshot());
    f.capture()->set_encoder(capture::EncoderInfo{"libx264", false});
    auto encoder = sharing.encoder_snapshot();
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->name, "libx264");
    EXPECT_FALSE(encoder->hardware);
    f.run(sharing.stop_sharing());
    EXPECT_FALSE(sharing.encoder_snapshot());
}

TEST(HostingSharingCommands, TheProgramsEndStopsSharingAndNothingStartsAfterIt) {
    SharingFixture f;
    HostingSharingCommands sharing(f.state);
    f.start_ok();
    // Shuts down through the shared state, not through `sharing`, which must still see the result.
    f.run(hosting::shut_down_sharing(*f.state));
    EXPECT_FALSE(sharing.host_state().running);
    EXPECT_EQ(f.capture()->stop_count(), 1);
    EXPECT_EQ(f.row("host_durduruldu")->detay, "uygulama kapatıldı");
    auto again = f.run(sharing.start_sharing());
    // Asserted, not just expected, because the next line reads the error, which exists only when
    // the start was refused.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, "internal");
    EXPECT_FALSE(sharing.host_state().running);
}

}  // namespace
}  // namespace ryn::app
