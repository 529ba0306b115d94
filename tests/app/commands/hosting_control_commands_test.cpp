// The sharing commands over hosting control as the program installs it in the shared state.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <nlohmann/json.hpp>

#include "app/commands/command_dispatcher.hpp"
#include "app/commands/command_error_json.hpp"
#include "app/hosting/capture_texts.hpp"
#include "app/hosting/hosting_control.hpp"
#include "testing/host/hosting_fixture.hpp"

namespace ryn::app::commands {
namespace {

using namespace std::chrono_literals;
using ryn::testing::SharingFixture;

// True when a UDP socket can take 127.0.0.1:`port` right now (nobody holds it).
bool udp_port_free(std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    asio::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return false;
    socket.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
}

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return socket.local_endpoint().port();
}

// The program's command table over hosting control, as the page reaches it.
struct CommandPath {
    SharingFixture& f;
    CommandDispatcher dispatcher;

    explicit CommandPath(SharingFixture& fixture) : f(fixture), dispatcher(services(fixture)) {}
    static CommandServices services(SharingFixture& f) {
        CommandServices s;
        s.runtime = f.executor();
        return s;
    }
    // The answer as JSON, or the error record / rejection as a failure.
    nlohmann::json call(const std::string& name, const std::string& args) {
        auto answered = std::make_shared<std::promise<shell::CommandOutcome>>();
        auto outcome = answered->get_future();
        EXPECT_TRUE(dispatcher.dispatch(f.state, name, args,
                                        [answered](shell::CommandOutcome o) { answered->set_value(std::move(o)); }));
        if (outcome.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << name << " was not answered";
            return nullptr;
        }
        shell::CommandOutcome o = outcome.get();
        if (auto* j = std::get_if<shell::CommandJson>(&o)) return nlohmann::json::parse(j->json);
        if (auto* e = std::get_if<wire::CommandError>(&o)) ADD_FAILURE() << name << ": " << write_command_error_json(*e);
        if (auto* r = std::get_if<shell::CommandRejection>(&o)) ADD_FAILURE() << name << ": " << r->text;
        return nullptr;
    }
};

// Saving a setting that restarts sharing, on the fixed port the program listens on: the old run's
// socket is gone before the new one binds, so sharing comes back on the same port, or on the new
// one with the old port free at once.
TEST(HostingControlCommands, SavingSettingsWhileSharingRestartsItOnTheSamePortOrTheNewOne) {
    SharingFixture f;
    CommandPath page(f);
    const std::uint16_t port = free_udp_port();
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().port = port;
    }
    auto started = page.call("host_start", "{}");
    ASSERT_EQ(started["running"], true) << started;
    ASSERT_EQ(f.port(), port);

    struct Case {
        const char* what;
        std::string args;
        std::uint16_t port;
    };
    const std::uint16_t other = free_udp_port();
    const std::vector<Case> cases = {
        {"a new access code", R"({"payload": {}, "newPin": "246810"})", port},
        {"a new host name", R"({"payload": {"host_name": "YENI-AD"}})", port},
        {"a new port", R"({"payload": {"port": )" + std::to_string(other) + "}}", other},
        {"the first port again", R"({"payload": {"port": )" + std::to_string(port) + "}}", port},
    };
    std::uint16_t before = port;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto saved = page.call("settings_set", c.args);
        EXPECT_EQ(saved["host_restarted"], true) << saved;
        EXPECT_EQ(saved["warning"], nullptr) << saved;
        auto status = page.call("host_status", "{}");
        EXPECT_EQ(status["running"], true) << status;
        EXPECT_EQ(f.port(), c.port);
        if (c.port != before) {
            EXPECT_TRUE(udp_port_free(before)) << "the old run still holds port " << before;
        }
        before = c.port;
    }
    EXPECT_FALSE(f.row("host_hata")) << f.row("host_hata")->detay.value_or("");
    // Stopped by hand, the port is free at once.
    page.call("host_stop", "{}");
    EXPECT_TRUE(udp_port_free(before));
}

TEST(HostingControlCommands, RestartAfterSavedSettingsTellsWhetherSharingCameBackOrWhyNot) {
    SharingFixture f;
    hosting::HostingControl& sharing = *f.state->hosting;

    // Nothing running: nothing restarted, nothing to warn about.
    auto restart = f.run(sharing.restart_if_running());
    EXPECT_FALSE(hosting::restarted(restart));
    EXPECT_FALSE(hosting::restart_warning(restart));

    f.start_ok();
    restart = f.run(sharing.restart_if_running());
    EXPECT_TRUE(hosting::restarted(restart));
    EXPECT_FALSE(hosting::restart_warning(restart));
    EXPECT_TRUE(sharing.host_state().running);

    {
        std::lock_guard lock(f.mutex);
        f.capture_failure = media::source::CaptureFailure{"yok", media::source::CaptureFailureKind::NoMonitor};
    }
    restart = f.run(sharing.restart_if_running());
    EXPECT_FALSE(hosting::restarted(restart));
    const auto warning = hosting::restart_warning(restart);
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning, std::string(hosting::kRestartFailedWarning) +
                            std::string(hosting::capture_failure_message(media::source::CaptureFailureKind::NoMonitor)));
    EXPECT_EQ(warning->rfind("Ayarlar kaydedildi; ancak paylaşım yeni ayarlarla yeniden açılamadı ve kapatıldı. ", 0), 0u);
    EXPECT_FALSE(sharing.host_state().running);
}

TEST(HostingControlCommands, StartStopStateAndAnswersGoThroughHostingControl) {
    SharingFixture f;
    hosting::HostingControl& sharing = *f.state->hosting;
    EXPECT_FALSE(sharing.host_state().running);
    auto started = f.run(sharing.start());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(started->running);
    EXPECT_TRUE(sharing.host_state().running);
    // No question waits and no session is open.
    EXPECT_FALSE(sharing.consent_respond((std::uint64_t{1} << 32) | 1, true));
    EXPECT_FALSE(f.run(sharing.disconnect_session(std::nullopt)));
    f.run(sharing.stop_sharing(std::nullopt));
    EXPECT_FALSE(sharing.host_state().running);
    EXPECT_EQ(f.capture()->stop_count(), 1);
}

TEST(HostingControlCommands, TheEncoderIsTheRunningCaptureJobsAndNothingWithoutSharing) {
    SharingFixture f;
    hosting::HostingControl& sharing = *f.state->hosting;
    EXPECT_FALSE(sharing.encoder_snapshot());
    f.start_ok();
    // A job that has not named its encoder yet.
    EXPECT_FALSE(sharing.encoder_snapshot());
    f.capture()->set_encoder(media::source::EncoderInfo{"", false});
    EXPECT_FALSE(sharing.encoder_snapshot());
    f.capture()->set_encoder(media::source::EncoderInfo{"libx264", false});
    auto encoder = sharing.encoder_snapshot();
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->name, "libx264");
    EXPECT_FALSE(encoder->hardware);
    f.run(sharing.stop_sharing(std::nullopt));
    EXPECT_FALSE(sharing.encoder_snapshot());
}

TEST(HostingControlCommands, TheProgramsEndStopsSharingAndNothingStartsAfterIt) {
    SharingFixture f;
    hosting::HostingControl& sharing = *f.state->hosting;
    f.start_ok();
    f.run(sharing.shut_down());
    EXPECT_FALSE(sharing.host_state().running);
    EXPECT_EQ(f.capture()->stop_count(), 1);
    EXPECT_EQ(f.row("host_durduruldu")->detay, "uygulama kapatıldı");
    auto again = f.run(sharing.start());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, "internal");
    EXPECT_FALSE(sharing.host_state().running);
}

}  // namespace
}  // namespace ryn::app::commands
