// The update commands on the shared state: the session guard, the install reply and its audit
// row, the check and notes bodies through the dispatcher's helpers, and the watch ending the
// application once the installer runs.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app/audit/audit_log.hpp"
#include "app/commands/update_commands.hpp"
#include "app/commands/viewer_slot.hpp"
#include "app/shell/update_view.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/update/https_update_server.hpp"
#include "updater/update_check.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update/update_fixtures.hpp"

namespace ryn::app::commands {
namespace {

namespace fs = std::filesystem;

// Answers the state's questions about sharing from two flags that a test sets directly. They are
// independent: sharing alone does not stop an install but decides whether it is resumed, while a
// session needs force.
class Hosting final : public hosting::HostingControl {
public:
    bool sharing = false;
    bool session = false;
    bool running_or_starting() override { return sharing; }
    bool session_or_consent_pending() override { return session; }
    void cancel_pending_consent() override {}
    Take take_running_sharing(hosting::RunningSharing&, std::function<void()>&) override { return Take::None; }
    void stop_sharing_from_tray() override {}
    // Reports success at once, on the caller's stack, without starting anything.
    void start_sharing(std::function<void(std::optional<wire::CommandError>)> done) override { done(std::nullopt); }
};

// Replaces the viewer connection with a single flag. Closing does nothing, so the flag stays set
// until a test changes it.
class Viewer final : public shell::ViewerConnectionSlot {
public:
    bool open = false;
    bool has_open_connection() override { return open; }
    void close_active_viewer() override {}
};

// A state whose updater has 1.5.0 downloaded and ready, with a scripted launcher.
struct UpdateFixture {
    ryn::testing::TempDir dir;
    ryn::testing::HttpsUpdateServer server;
    ryn::testing::TestSigner signer;
    std::shared_ptr<ryn::testing::FakeInstallerLauncher> launcher = std::make_shared<ryn::testing::FakeInstallerLauncher>();
    std::shared_ptr<ryn::testing::FakeUpdaterClock> clock = std::make_shared<ryn::testing::FakeUpdaterClock>();
    std::shared_ptr<Hosting> hosting = std::make_shared<Hosting>();
    std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
    // Only lends its executor to the viewer host below and is never run, so nothing posted to it
    // is carried out. It must be declared before the host that uses it.
    asio::io_context viewer_io;
    ryn::testing::FakeViewerHost viewer_host{viewer_io.get_executor(), identity::DeviceIdentity::generate()};
    std::shared_ptr<viewer::ViewerState> real_viewer = std::make_shared<viewer::ViewerState>(viewer_host);
    std::shared_ptr<shell::AppState> state;
    std::vector<std::string> events;
    // Guards the event list, as the listener may be called from another thread than the test's.
    std::mutex events_mutex;

    UpdateFixture() {
        auto audit = std::make_shared<audit::AuditLog>(std::move(*audit::open_memory_audit_db(true)), true);
        // The settings get no protector and a folder that does not exist, as these tests have no
        // need to save them.
        auto settings = std::make_shared<settings::SettingsStore>(settings::Settings{}, "/nonexistent", nullptr, false);
        state = std::make_shared<shell::AppState>(dir.path(), identity::DeviceIdentity::generate(), audit, settings,
                                           std::vector<shell::AppNotice>{}, std::nullopt);
        state->hosting = hosting;
        state->viewer = viewer;
        auto config = std::make_shared<updater::UpdaterConfig>();
        config->data_folder = dir.path();
        config->manifest_url = server.url("/tvano/updates/latest.json");
        // Older than the 1.5.0 in the manifest below, which is what makes an update available.
        config->current_version = "1.4.0";
        // The only accepted key is that of the signer that signs the manifest below, so the check
        // passes its signature test.
        config->signing_keys = {signer.public_key()};
        config->manifest_timeout = std::chrono::seconds(2);
        config->download_timeout = std::chrono::seconds(5);
        config->allow_loopback_http = true;
        config->trust_anchors = server.ca_file();
        config->shared = std::make_shared<updater::UpdaterShared>("1.4.0");
        config->clock = clock;
        config->launcher = launcher;
        // Each state change is stored as the JSON the interface would get. The listener uses the
        // fixture and its state, so the state has to be created first and the fixture must not be
        // copied or moved.
        config->shared->set_listener([this](const updater::UpdateState& s) {
            std::lock_guard lock(events_mutex);
            events.push_back(updater::write_update_state_json(shell::update_state_view(*state, s)));
        });
        state->updater = config;

        // The package is built first because the manifest is made from its bytes. The same bytes
        // are served under the name the manifest gives, so the download matches what was signed.
        const std::string deb = ryn::testing::build_deb(dir.path() / "build", "t-vano", "1.5.0");
        ryn::testing::ScriptedResponse pkg;
        pkg.body = deb;
        server.set("/tvano/updates/paket.deb", pkg);
        ryn::testing::ScriptedResponse m;
        m.body = ryn::testing::signed_manifest(signer, "1.5.0", deb, "paket.deb", std::string("Notlar")).dump();
        server.set("/tvano/updates/latest.json", m);
    }

    // Runs the check command to its end on a loop of its own. An error answer makes std::get
    // throw, so a test that expects success fails at this point.
    std::string check(bool download) {
        asio::io_context io;
        std::optional<UpdateAnswer> out;
        auto work = update_check_command(state, download, io.get_executor());
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr, UpdateAnswer r) { out = std::move(r); });
        io.run();
        return std::get<std::string>(*out);
    }
    std::vector<audit::AuditRow> rows() { return *audit::read_audit_tail(*state->audit, 20); }
};

TEST(UpdateCommands, CheckThenInstall) {
    UpdateFixture f;
    // Without the download the update is known but not ready. The second check fetches the
    // package, and only then is ready true.
    auto reply = nlohmann::json::parse(f.check(false));
    EXPECT_EQ(reply["latest_version"], "1.5.0");
    EXPECT_EQ(reply["update_available"], true);
    EXPECT_EQ(reply["ready"], false);
    EXPECT_EQ(reply["notes"], "Notlar");

    auto downloaded = nlohmann::json::parse(f.check(true));
    EXPECT_EQ(downloaded["ready"], true);

    // Sharing still starting counts as sharing.
    f.hosting->sharing = true;
    EXPECT_NE(shell::update_state_json(*f.state).find("\"sharing\":true"), std::string::npos);
    EXPECT_NE(shell::update_state_json(*f.state).find("\"status\":\"hazir\""), std::string::npos);

    // The second argument is the force flag. The reply is checked as whole text, so its key order
    // is part of the check.
    auto started = begin_update_install(*f.state, false);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(write_install_started_json(*started),
              "{\"version\":\"1.5.0\",\"resume_share\":true,\"message\":\"T-VANO 1.5.0 kuruluyor. Uygulama kapanıp "
              "kendiliğinden yeniden açılacak; paylaşım da yeniden açılacak.\"}");
    auto rows = f.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tip, "guncelleme_basladi");
    EXPECT_EQ(rows[0].yon, "uygulama");
    // The audit detail names the old and the new version with an arrow (U+2192) between them.
    EXPECT_EQ(rows[0].detay, std::optional<std::string>("1.4.0 \u2192 1.5.0"));
    EXPECT_EQ(f.state->updater->shared->snapshot().status, updater::UpdateStatus::kuruluyor);
    // A second install while the first runs.
    EXPECT_EQ(begin_update_install(*f.state, false).error().kind, "update_not_ready");
}

TEST(UpdateCommands, OpenSessionsNeedForce) {
    // Three separate ways for a session to be open. Each is tried alone on a fresh fixture and
    // must be enough for the guard.
    const std::vector<std::pair<const char*, std::function<void(UpdateFixture&)>>> sources = {
        {"host session or pending consent", [](UpdateFixture& f) { f.hosting->session = true; }},
        {"open viewer connection", [](UpdateFixture& f) { f.viewer->open = true; }},
        // The viewer's own attempt state, as the shell reads it while a viewer waits for consent.
        {"connect attempt", [](UpdateFixture& f) {
             // Begins a real attempt with a cancel callback that does nothing, then swaps the
             // flag-based slot for one that reads the viewer's own state.
             ASSERT_TRUE(f.real_viewer->begin_attempt([] {}));
             f.state->viewer = std::make_shared<ViewerSlot>(f.real_viewer);
         }},
    };
    for (const auto& [name, open] : sources) {
        SCOPED_TRACE(name);
        UpdateFixture f;
        ASSERT_TRUE(nlohmann::json::parse(f.check(true))["ready"].get<bool>());
        open(f);
        EXPECT_TRUE(shell::session_active(*f.state));
        // Taken before the refused install and compared after it: a refusal must publish no state
        // change, write no install record and leave the launcher alone.
        const auto events = f.events.size();
        auto refused = begin_update_install(*f.state, false);
        EXPECT_EQ(refused.error().kind, "update_session_active");
        EXPECT_EQ(f.events.size(), events);
        EXPECT_EQ(f.state->updater->shared->snapshot().status, updater::UpdateStatus::hazir);
        EXPECT_FALSE(fs::exists(f.dir.path() / "updates" / "kurulum.json"));
        EXPECT_TRUE(f.launcher->requests.empty());

        // The same state accepts the install once force is given, so the refusal before it left
        // the downloaded update usable.
        auto forced = begin_update_install(*f.state, true);
        ASSERT_TRUE(forced);
        // Sharing was never switched on in these cases, so nothing is resumed, and the message
        // lacks the part about sharing.
        EXPECT_FALSE(forced->resume_share);
        EXPECT_EQ(forced->message, "T-VANO 1.5.0 kuruluyor. Uygulama kapanıp kendiliğinden yeniden açılacak.");
        // A forced install adds a note after a middle dot (U+00B7) that an open connection was
        // cut.
        EXPECT_EQ(f.rows()[0].detay, std::optional<std::string>("1.4.0 \u2192 1.5.0 \u00b7 açık bağlantı kesildi"));
    }
}

TEST(UpdateCommands, InstallCommandStartsTheWatch) {
    // The first round has an installer that keeps running, so the application must exit. In the
    // second it has already failed, so the application stays and the update can be tried again.
    for (bool runs_on : {true, false}) {
        SCOPED_TRACE(runs_on);
        UpdateFixture f;
        ASSERT_TRUE(nlohmann::json::parse(f.check(true))["ready"].get<bool>());
        // No value means that the installer never ends; 0 means that it is gone at the first poll.
        f.launcher->script.ends_after_polls = runs_on ? std::nullopt : std::optional<int>(0);
        // An installer that is gone at the first look and said it failed: the update is still ready
        // (one that ends at once with 0 has finished installing, which the watch tests show).
        f.launcher->script.exit_code = runs_on ? 0 : 1;
        asio::io_context io;
        int exits = 0;
        std::optional<UpdateAnswer> out;
        // The last argument is what the watch calls to end the application. It is counted, since
        // calling it twice would be as wrong as not at all.
        auto work = update_install_command(f.state, false, io.get_executor(), [&] { ++exits; });
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr, UpdateAnswer r) { out = std::move(r); });
        // Returns when the command and the watch it started on this loop are both done, so the
        // checks below see the final state.
        io.run();
        ASSERT_TRUE(out);
        // The reply is the same in both rounds, because it is given when the installer starts and
        // not when its outcome is known.
        EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(*out))["version"], "1.5.0");
        EXPECT_EQ(exits, runs_on ? 1 : 0);
        EXPECT_EQ(f.state->exiting.load(), runs_on);
        EXPECT_EQ(f.state->updater->shared->snapshot().status,
                  runs_on ? updater::UpdateStatus::kuruluyor : updater::UpdateStatus::hazir);
    }
}

TEST(UpdateCommands, NotesCommand) {
    UpdateFixture f;
    asio::io_context io;
    std::optional<UpdateAnswer> out;
    auto work = update_notes_command(f.state, io.get_executor());
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr, UpdateAnswer r) { out = std::move(r); });
    io.run();
    ASSERT_TRUE(out);
    // With no notes to show, the answer is the JSON value null as text and not an error.
    EXPECT_EQ(std::get<std::string>(*out), "null");
    // Without an updater the body fails as an internal error.
    f.state->updater = nullptr;
    // Clears the first answer, so it cannot be taken for the second one.
    out.reset();
    auto failing = update_notes_command(f.state, io.get_executor());
    asio::co_spawn(io, std::move(failing), [&](std::exception_ptr, UpdateAnswer r) { out = std::move(r); });
    // The loop stopped when the first command was done. The second is already queued but would not
    // run without this restart.
    io.restart();
    io.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<wire::CommandError>(*out).kind, "internal");
}

}  // namespace
}  // namespace ryn::app::commands
