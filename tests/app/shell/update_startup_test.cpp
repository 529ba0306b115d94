/*
 * Exercises the step that turns sharing back on after an update, first alone and then behind the
 * updater's startup check. A stub hosting control counts the starts and answers them at once,
 * while an in-memory audit log and a notice list catch what the outcome leaves behind. The second
 * test writes the marker and the record to disk, lets the startup check decide, and starts the
 * resume task just when that check says so. Delays are cut to milliseconds, and each io_context
 * runs until it has no work left.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <unistd.h>

#include <fstream>

#include "app/shell/update_startup.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "text/app_version.hpp"
#include "updater/install.hpp"
#include "updater/install_record.hpp"
#include "updater/updater_startup.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update/update_fixtures.hpp"

namespace {

using namespace ryn::app::audit;
using namespace ryn::app::settings;
using namespace ryn::app::shell;
using ryn::app::hosting::HostingControl;
using ryn::app::hosting::RunningSharing;

// Stub that completes start_sharing before returning, passing on whatever answer holds. An empty
// answer means the start succeeded; a set one is the refusal handed to the caller.
class ResumeHosting final : public HostingControl {
public:
    std::optional<ryn::wire::CommandError> answer;
    int starts = 0;
    bool running_or_starting() override { return false; }
    void cancel_pending_consent() override {}
    Take take_running_sharing(RunningSharing&, std::function<void()>&) override { return Take::None; }
    void stop_sharing_from_tray() override {}
    void start_sharing(std::function<void(std::optional<ryn::wire::CommandError>)> done) override {
        ++starts;
        done(answer);
    }
};

TEST(UpdateStartup, ResumeTask) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        // The log, the settings and the state are built anew in each round, so rows and starts
        // from the accepted round cannot leak into the refused one.
        auto audit = std::make_shared<AuditLog>(std::move(*open_memory_audit_db(true)), true);
        auto settings = std::make_shared<SettingsStore>(Settings{}, "/nonexistent", nullptr, false);
        auto state = std::make_shared<AppState>("/nonexistent", ryn::identity::DeviceIdentity::generate(), audit,
                                                settings, std::vector<AppNotice>{}, std::nullopt);
        auto hosting = std::make_shared<ResumeHosting>();
        if (refuse) hosting->answer = ryn::wire::CommandError{"needs_review", "Ayarları gözden geçirin."};
        state->hosting = hosting;
        std::vector<std::pair<std::string, std::string>> notices;
        asio::io_context io;
        start_resume_after_update(
            io, state, [&](const std::string& t, const std::string& m) { notices.emplace_back(t, m); },
            std::chrono::milliseconds(10));
        // Returns once the 10 ms wait and the start have finished, so the counter can be read
        // right after it.
        io.run();
        EXPECT_EQ(hosting->starts, 1);
        // Exiting, or cancelled: no start.
        state->exiting = true;
        start_resume_after_update(io, state, nullptr, std::chrono::milliseconds(1));
        // A context whose run ended for lack of work stays stopped. Without restart the next run
        // would return at once and the unchanged counter would prove nothing.
        io.restart();
        io.run();
        EXPECT_EQ(hosting->starts, 1);
        state->exiting = false;
        // The 30 s delay is far above the 5 s allowed below, so cancelling has to end the wait
        // itself; merely skipping the start when the timer fires would fail the check.
        auto cancel = start_resume_after_update(io, state, nullptr, std::chrono::seconds(30));
        cancel();
        io.restart();
        const auto t0 = std::chrono::steady_clock::now();
        io.run();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(hosting->starts, 1);
        // Covers all three attempts of the round. Just the first reached hosting, so an accepted
        // start leaves exactly one row and a refused one leaves none, but gives a notice instead.
        auto rows = read_audit_tail(*audit, 5);
        if (refuse) {
            EXPECT_TRUE(rows->empty());
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0], (std::pair<std::string, std::string>{
                                      "paylasim_surdurulemedi",
                                      "Güncelleme sonrası paylaşım yeniden açılamadı: Ayarları gözden geçirin."}));
        } else {
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ((*rows)[0].tip, "paylasim_surduruldu");
            EXPECT_TRUE(notices.empty());
        }
    }
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using namespace ryn::app::audit;

// The whole way back: the marker and the privileged record of an installation this program
// started bring sharing back 2 s after the next start; a marker alone does not.
TEST(UpdateStartup, SharingResumesOnlyAfterAnUpdateThisProgramStarted) {
    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded);
        ryn::testing::TempDir dir;
        const std::int64_t now = 1700000000;
        const std::string digest(64, 'd');
        fs::create_directories(dir.path() / "updates");
        // The temporary stream is closed at the end of this statement, so the marker is fully on
        // disk before the startup check reads it.
        std::ofstream(dir.path() / "updates" / "kurulum.json")
            << ryn::updater::write_install_marker({"1.3.0", ryn::text::kAppVersion, now - 60, true, digest});
        const fs::path records = dir.path() / "kayitlar";
        fs::create_directories(records);
        // Replaces whatever mode the umask gave with 0755: others may read and enter the folder,
        // but just its owner may write to it.
        fs::permissions(records, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        if (recorded) {
            // Carries the same digest and time as the marker, which ties the two to one
            // installation. Without this file the marker stands alone and resume_sharing must be
            // false.
            std::ofstream(ryn::updater::install_record_path(records, ::getuid())) << ryn::updater::write_install_record({digest, now - 60});
        }
        ryn::updater::UpdaterConfig config;
        config.data_folder = dir.path();
        config.current_version = ryn::text::kAppVersion;
        config.shared = std::make_shared<ryn::updater::UpdaterShared>(ryn::text::kAppVersion);
        config.clock = std::make_shared<ryn::testing::FakeUpdaterClock>(now);
        config.install_record_folder = records;
        // The test writes the record as the current user, so that user has to be named as the
        // expected owner.
        config.install_record_owner = ::getuid();

        auto audit = std::make_shared<AuditLog>(std::move(*open_memory_audit_db(true)), true);
        auto startup = ryn::updater::prepare_updater_at_startup(config, update_failure_recorder(audit), false);
        EXPECT_EQ(startup.resume_sharing, recorded);

        auto settings = std::make_shared<SettingsStore>(Settings{}, "/nonexistent", nullptr, false);
        auto state = std::make_shared<AppState>(dir.path(), ryn::identity::DeviceIdentity::generate(), audit, settings,
                                                std::vector<AppNotice>{}, std::nullopt);
        auto hosting = std::make_shared<ResumeHosting>();
        state->hosting = hosting;
        asio::io_context io;
        if (startup.resume_sharing) start_resume_after_update(io, state, nullptr, std::chrono::milliseconds(5));
        // In the round without a record nothing was queued, so this returns immediately and the
        // start count stays 0.
        io.run();
        EXPECT_EQ(hosting->starts, recorded ? 1 : 0);
    }
}

}  // namespace
