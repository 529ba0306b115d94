/*
 * Drives the install side of the updater with a scripted launcher and a fake clock: starting a
 * downloaded package, watching the started installer, and settling at the next start what an
 * earlier attempt left behind. The launch tests begin after a real check and download, so the
 * shared state is `hazir` and the package is on disk. A launch writes kurulum.json and moves the
 * state to `kuruluyor`; the watch then leaves both alone or rolls them back, and start-up consumes
 * the same marker. The start-up tests skip the launch and write marker, install record and notes
 * files by hand, which lets each case set ages and contents exactly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/audit/audit_log.hpp"
#include "updater/install.hpp"
#include "updater/install_record.hpp"
#include "updater/installer_watch.hpp"
#include "updater/release_notes.hpp"
#include "updater/updater_startup.hpp"
#include "update_fixture.hpp"

namespace {

using namespace ryn::app::audit;
using namespace ryn::updater;
using ryn::testing::FakeInstallerLauncher;

// Shared, because the failure recorder given to the updater and the assertions after it must see
// the same log.
std::shared_ptr<AuditLog> memory_audit() {
    return std::make_shared<AuditLog>(std::move(*open_memory_audit_db(true)), true);
}

// Asks for up to 50 rows, far more than the single row a failure should write, so a duplicate
// entry shows in the size checks.
std::vector<AuditRow> audit_rows(AuditLog& audit) { return *read_audit_tail(audit, 50); }

// A fixture with a downloaded, verified 1.5.0 ready to install and a scripted launcher.
struct ReadyFixture : UpdateFixture {
    // Scripted before a launch and inspected after it; `requests` gathers the launches that really
    // reached the launcher.
    std::shared_ptr<FakeInstallerLauncher> launcher = std::make_shared<FakeInstallerLauncher>();
    // The served package bytes, kept so that size and digest can be computed independently of the
    // updater.
    std::string deb;
    // A launch is refused as not ready unless a download has finished, so the whole check and
    // download runs here. EXPECT only records a failure: a test whose setup failed still runs on
    // and may show follow-up errors.
    ReadyFixture() {
        deb = serve_release("1.5.0");
        auto reply = check_and_download_update(config());
        EXPECT_TRUE(reply.ready);
    }
    // Each call builds a new config around the same launcher, so requests from repeated or
    // parallel launches end up in one list.
    UpdaterConfig install_config() {
        auto c = config();
        c.launcher = launcher;
        return c;
    }
    fs::path package() const { return updates() / "T-VANO-Kurulum-1.5.0.deb"; }
};

// Besides the launch itself, this checks the clearing of library-like entries from the updates
// folder before the installer runs. Five of the planted entries must go: x.DLL, a.b.Manifest,
// old.ocx, the folder y.local and the link z.dll.
TEST(InstallLaunch, StartsTheVerifiedPackageAndWritesTheMarker) {
    ReadyFixture f;
    // The folder has content, so removing it takes a recursive delete.
    fs::create_directories(f.updates() / "y.local");
    std::ofstream(f.updates() / "y.local" / "icerik") << "x";
    // Only the last extension counts, and its case does not. "x.dll.txt" therefore stays as a
    // .txt, and ".dll" stays because a leading dot alone makes a file name without an extension.
    for (const char* name : {"x.DLL", "a.b.Manifest", "old.ocx", "x.dll.txt", ".dll", "readme"}) {
        std::ofstream(f.updates() / name) << "x";
    }
    fs::create_directories(f.dir.path() / "disarida");
    std::ofstream(f.dir.path() / "disarida" / "kalmali") << "x";
    // A link with a matching name that points to a folder outside. The link must go while the file
    // behind it survives, so the recursive delete may not follow links.
    fs::create_directory_symlink(f.dir.path() / "disarida", f.updates() / "z.dll");
    const std::size_t mark = log_size();

    // The three flags are, in order: a session is active, force the start anyway, and resume
    // sharing after the restart. The last one ends up in the marker as `resume_share`.
    auto launched = launch_update_installer(f.install_config(), false, false, true);
    ASSERT_TRUE(launched) << launched.error().message;
    EXPECT_EQ(launched->version, "1.5.0");
    ASSERT_EQ(f.launcher->requests.size(), 1u);
    const auto& request = f.launcher->requests[0];
    EXPECT_EQ(request.package, f.package());
    EXPECT_EQ(request.version, "1.5.0");
    EXPECT_EQ(request.size, f.deb.size());
    EXPECT_EQ(request.sha256_hex, hex_lower(ryn::testing::sha256_of(f.deb)));
    EXPECT_FALSE(request.signature_base64.empty());

    auto marker = read_install_marker(read_text(f.updates() / "kurulum.json"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->from, "1.4.0");
    EXPECT_EQ(marker->to, "1.5.0");
    EXPECT_EQ(marker->started_at, f.clock->unix_seconds());
    EXPECT_TRUE(marker->resume_share);
    EXPECT_EQ(marker->sha256, request.sha256_hex);
    // Request and marker must carry the same start time, as start-up accepts an install record
    // only if its digest and start time both equal the marker's.
    EXPECT_EQ(request.started_at, marker->started_at);
    // Pins the exact bytes, including key order and the absence of blanks, where the parse above
    // would accept other layouts too.
    EXPECT_EQ(read_text(f.updates() / "kurulum.json"),
              "{\"from\":\"1.4.0\",\"to\":\"1.5.0\",\"started_at\":" + std::to_string(marker->started_at) +
                  ",\"resume_share\":true,\"sha256\":\"" + request.sha256_hex + "\"}");

    // symlink_status looks at the entry itself; a plain exists() would follow z.dll and report a
    // dangling link as gone.
    for (const char* gone : {"x.DLL", "a.b.Manifest", "old.ocx", "y.local", "z.dll"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.updates() / gone))) << gone;
    }
    for (const char* kept : {"x.dll.txt", ".dll", "readme"}) EXPECT_TRUE(fs::exists(f.updates() / kept)) << kept;
    EXPECT_TRUE(fs::exists(f.dir.path() / "disarida" / "kalmali"));
    EXPECT_NE(log_since(mark).find("güncelleme: güncelleme klasöründe beklenmeyen 5 DLL benzeri dosya silindi"),
              std::string::npos);
    EXPECT_EQ(f.shared->snapshot().status, UpdateStatus::kuruluyor);

    // A second install while the first runs: not ready.
    auto second = launch_update_installer(f.install_config(), false, false, false);
    EXPECT_EQ(second.error().kind, "update_not_ready");
    // The refusal comes before the launcher is asked, so the list still holds just the first
    // request.
    EXPECT_EQ(f.launcher->requests.size(), 1u);
}

TEST(InstallLaunch, Refusals) {
    {
        // An active session refuses the launch before the state is claimed: nothing is published,
        // no marker is written and the state stays `hazir`. That is why the forced call below can
        // succeed on the same fixture without another download.
        ReadyFixture f;
        const auto published = f.states().size();
        auto r = launch_update_installer(f.install_config(), true, false, false);
        EXPECT_EQ(r.error(), (ryn::wire::CommandError{"update_session_active", kSessionActiveText}));
        EXPECT_EQ(f.states().size(), published);  // nothing published
        EXPECT_EQ(f.shared->snapshot().status, UpdateStatus::hazir);
        EXPECT_FALSE(fs::exists(f.updates() / "kurulum.json"));
        // With force the installation starts.
        EXPECT_TRUE(launch_update_installer(f.install_config(), true, true, false));
    }
    {
        UpdateFixture f;
        auto config = f.config();
        // A launcher is supplied so that the refusal can only come from the state, which has no
        // downloaded package.
        config.launcher = std::make_shared<FakeInstallerLauncher>();
        const auto published = f.states().size();
        auto r = launch_update_installer(config, false, false, false);
        EXPECT_EQ(r.error().kind, "update_not_ready");
        EXPECT_EQ(r.error().message, kNotReadyText);
        EXPECT_EQ(f.states().size(), published + 1);  // published once, unchanged
    }
    {
        // Changed on disk after the download.
        ReadyFixture f;
        // One appended byte changes both size and digest, so the check made at launch time has to
        // catch it even though the download was verified.
        std::ofstream(f.package(), std::ios::app) << "x";
        auto r = launch_update_installer(f.install_config(), false, false, false);
        EXPECT_EQ(r.error(), (ryn::wire::CommandError{"update_package", kPackageChangedText}));
        // The changed package is deleted and the state drops to `bosta` without a percentage,
        // since `hazir` would offer a file that is no longer there. The user has to download
        // again, unlike after a declined elevation.
        EXPECT_FALSE(fs::exists(f.package()));
        EXPECT_TRUE(f.launcher->requests.empty());
        const auto s = f.shared->snapshot();
        EXPECT_EQ(s.status, UpdateStatus::bosta);
        EXPECT_EQ(s.error, std::optional<std::string>(kPackageChangedText));
        EXPECT_FALSE(s.progress_percent);
    }
    {
        ReadyFixture f;
        // A missing package gives the same error kind as a changed one.
        fs::remove(f.package());
        EXPECT_EQ(launch_update_installer(f.install_config(), false, false, false).error().kind, "update_package");
    }
}

// Both ways of not starting must leave the updater as it was before the attempt, apart from the
// error text, so that the user can simply try again.
TEST(InstallLaunch, DeclinedOrMissingElevation) {
    struct Case {
        FakeInstallerLauncher::Script::Kind kind;
        std::string error_kind;
        std::string message;
        std::string log;
    };
    for (const Case& c : std::vector<Case>{
             {FakeInstallerLauncher::Script::Declined, "update_elevation_declined", kElevationDeclinedText,
              "güncelleme: yönetici izni verilmedi; kurulum başlatılmadı"},
             {FakeInstallerLauncher::Script::Failed, "update_launch", kLaunchFailedText,
              "güncelleme: kurulum başlatılamadı: pkexec bulunamadı"}}) {
        ReadyFixture f;
        f.launcher->script.kind = c.kind;
        bool marker_during_launch = false;
        // Runs while the launcher is at work and notes whether the marker already exists. It has
        // to be written before the launch and taken back if nothing started; writing it only after
        // success would fail here.
        f.launcher->during_launch = [&] { marker_during_launch = fs::exists(f.updates() / "kurulum.json"); };
        const std::size_t mark = log_size();
        auto r = launch_update_installer(f.install_config(), false, false, true);
        EXPECT_EQ(r.error().kind, c.error_kind);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_NE(log_since(mark).find(c.log), std::string::npos);
        EXPECT_TRUE(marker_during_launch);
        EXPECT_FALSE(fs::exists(f.updates() / "kurulum.json"));
        const auto s = f.shared->snapshot();
        // Back to `hazir` at 100 %: the package is still valid, and this state is what lets the
        // second attempt below go through without a download.
        EXPECT_EQ(s.status, UpdateStatus::hazir);
        EXPECT_EQ(s.progress_percent, std::optional<double>(100.0));
        EXPECT_EQ(s.error, std::optional<std::string>(c.message));
        // Tried again at once.
        f.launcher->script.kind = FakeInstallerLauncher::Script::Started;
        EXPECT_TRUE(launch_update_installer(f.install_config(), false, false, true));
    }
}

// Checking for `hazir` and moving to `kuruluyor` has to be one atomic step. If the two were
// separate, both threads could pass the check and two installers would start.
TEST(InstallLaunch, TwoInstallsAtOnce) {
    ReadyFixture f;
    std::atomic<int> started{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            auto r = launch_update_installer(f.install_config(), false, false, false);
            if (r) {
                ++started;
            } else if (r.error().kind == "update_not_ready") {
                // Other error kinds are counted in neither total, so a loser refused for a
                // different reason makes the test fail.
                ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(f.launcher->requests.size(), 1u);
}

// The watch after a successful start, with the scripted installer's end.
TEST(InstallerWatch, Outcomes) {
    struct Case {
        const char* name;
        // Holds the start result, the number of 100 ms polls until the process ends (nullopt: it
        // does not end) and the exit code (nullopt: there is none, as after a kill).
        FakeInstallerLauncher::Script script;
        // Whether the watch must ask the program to exit. It does so on exit code 0 and also when
        // the installer is still running after 2.5 s; an early end with another code keeps the
        // program open.
        bool exits;
        // The exit code as log and audit entry spell it, "bilinmiyor" if there is none. Empty
        // where the program exits, because neither entry is written then.
        std::string code_text;
        bool delete_package = false;
    };
    using Script = FakeInstallerLauncher::Script;
    const std::vector<Case> cases = {
        {"installed at once (exit 0)", Script{Script::Started, 0, 0}, true, ""},
        {"installed after 2.4 s (exit 0)", Script{Script::Started, 24, 0}, true, ""},
        {"exit 3 after a second", Script{Script::Started, 10, 3}, false, "3"},
        {"exit status with the high bit", Script{Script::Started, 1, -1073741510}, false, "-1073741510"},
        {"killed, no exit code", Script{Script::Started, 2, std::nullopt}, false, "bilinmiyor"},
        {"ended after 2.4 s", Script{Script::Started, 24, 1}, false, "1"},
        {"still running after 2.5 s", Script{Script::Started, 26, 0}, true, ""},
        {"never ends", Script{Script::Started, std::nullopt, 0}, true, ""},
        {"no process", Script{Script::StartedWithoutProcess, std::nullopt, 0}, true, ""},
        {"ended and the package gone", Script{Script::Started, 0, 2}, false, "2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadyFixture f;
        f.launcher->script = c.script;
        auto audit = memory_audit();
        auto launched = launch_update_installer(f.install_config(), false, false, true);
        ASSERT_TRUE(launched);
        // Deleted only after the launch, which would itself refuse a missing package.
        if (c.delete_package) fs::remove(f.package());
        int exits = 0;
        // Taken after the launch, so its log lines do not disturb the check for an empty log
        // below.
        const std::size_t mark = log_size();
        const auto start = f.clock->elapsed();
        // The watch takes ownership of the process and runs to its end on this thread, moving the
        // fake clock; the results can be read as soon as it returns.
        watch_installer(f.install_config(), std::move(launched->process), WatchHooks{[&] { ++exits; }, update_failure_recorder(audit)});
        EXPECT_EQ(exits, c.exits ? 1 : 0);
        const auto s = f.shared->snapshot();
        if (c.exits) {
            // A package manager that is done with 0 needs no waiting; anything else gets 2.5 s.
            const bool installed_in_time = c.script.exit_code == std::optional<std::int32_t>(0) &&
                                           c.script.ends_after_polls && *c.script.ends_after_polls < 25;
            // With code 0, 24 polls end at 2.4 s and the watch returns early. 26 polls with code 0
            // lie beyond the window, so that case waits the full 2.5 s like the ones that never
            // end.
            if (installed_in_time) {
                EXPECT_LT(f.clock->elapsed() - start, std::chrono::milliseconds(2500));
            } else {
                EXPECT_GE(f.clock->elapsed() - start, std::chrono::milliseconds(2500));
            }
            // Leaves room for one 100 ms poll beyond the window.
            EXPECT_LE(f.clock->elapsed() - start, std::chrono::milliseconds(2600));
            // State and marker stay as the launch left them: the outcome is judged at the next
            // start, which needs the marker.
            EXPECT_EQ(s.status, UpdateStatus::kuruluyor);
            EXPECT_TRUE(fs::exists(f.updates() / "kurulum.json"));
            EXPECT_TRUE(audit_rows(*audit).empty());
            EXPECT_EQ(log_since(mark), "");
            EXPECT_FALSE(f.launcher->kept->load());
            continue;
        }
        EXPECT_TRUE(f.launcher->kept->load());  // the relauncher is told the program stays
        EXPECT_NE(log_since(mark).find("güncelleme: kurulum programı uygulamayı kapatmadan kapandı (çıkış kodu " +
                                       c.code_text + "); uygulama çalışmaya devam ediyor"),
                  std::string::npos);
        // Normally the package can be installed again, so the state returns to `hazir` at 100 %.
        // With the package gone it falls to `bosta` without a percentage; the error text is the
        // same in both.
        EXPECT_EQ(s.status, c.delete_package ? UpdateStatus::bosta : UpdateStatus::hazir);
        EXPECT_EQ(s.progress_percent, c.delete_package ? std::nullopt : std::optional<double>(100.0));
        EXPECT_EQ(s.error, std::optional<std::string>(kInstallerClosedText));
        EXPECT_FALSE(fs::exists(f.updates() / "kurulum.json"));
        auto rows = audit_rows(*audit);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].tip, "guncelleme_hata");
        EXPECT_EQ(rows[0].yon, "uygulama");
        EXPECT_EQ(rows[0].detay, std::optional<std::string>("kurulum programı hemen kapandı (çıkış kodu " + c.code_text + ")"));
    }
}

// The process is handed to the watch without a launch, so the state is `bosta`, not `kuruluyor`.
// The rollback must then leave the state alone: it is published once more, with no error and no
// audit row.
TEST(InstallerWatch, AnEndWhenNothingIsInstallingOnlyLogs) {
    UpdateFixture f;
    auto audit = memory_audit();
    auto process = std::make_unique<FakeInstallerLauncher::Process>();
    process->script.ends_after_polls = 0;
    // Set by hand because no launcher created this process.
    process->kept = std::make_shared<std::atomic<bool>>(false);
    const auto published = f.states().size();
    watch_installer(f.config(), std::move(process), WatchHooks{[] { FAIL(); }, update_failure_recorder(audit)});
    EXPECT_EQ(f.states().size(), published + 1);
    EXPECT_EQ(f.shared->snapshot().status, UpdateStatus::bosta);
    EXPECT_FALSE(f.shared->snapshot().error);
    EXPECT_TRUE(audit_rows(*audit).empty());
}

// ---- start-up

struct StartupFixture {
    ryn::testing::TempDir dir;
    // The same instant as `now` in the tests below, which express marker ages relative to it.
    std::shared_ptr<ryn::testing::FakeUpdaterClock> clock = std::make_shared<ryn::testing::FakeUpdaterClock>(1700000000);
    std::shared_ptr<UpdaterShared> shared = std::make_shared<UpdaterShared>("1.5.0");
    std::shared_ptr<AuditLog> audit = memory_audit();
    fs::path updates() const { return dir.path() / "updates"; }
    fs::path records() const { return dir.path() / "kayitlar"; }
    // The record folder lies in the temporary directory and the expected owner is the user running
    // the tests, as the files created here belong to that user.
    UpdaterConfig config(std::string version = "1.5.0") {
        UpdaterConfig c;
        c.data_folder = dir.path();
        c.current_version = std::move(version);
        c.shared = shared;
        c.clock = clock;
        c.install_record_folder = records();
        c.install_record_owner = ::getuid();
        return c;
    }
    void marker(const InstallMarker& m) {
        fs::create_directories(updates());
        std::ofstream(updates() / "kurulum.json") << write_install_marker(m);
    }
    // Writes a record that start-up accepts. The modes are set explicitly, 0755 for the folder and
    // 0644 for the file, because a permissive umask could leave them writable by others and the
    // record would be refused.
    void record(const InstallRecord& r) {
        fs::create_directories(records());
        fs::permissions(records(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        // The stream is a temporary, closed at the end of this statement, so the content is
        // complete before the mode is set.
        std::ofstream(install_record_path(records(), ::getuid())) << write_install_record(r);
        fs::permissions(install_record_path(records(), ::getuid()),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
};

TEST(UpdaterStartup, MarkerAges) {
    const std::int64_t now = 1700000000;
    const std::string digest(64, 'a');
    struct Case {
        const char* name;
        InstallMarker marker;
        std::optional<InstallRecord> record;
        bool resume;
        bool failed;
    };
    // Sharing resumes only if the target is the running 1.5.0, sharing was on, the marker is 0 to
    // 900 s old and the record matches in digest and start time. An install counts as failed if
    // the target is newer than 1.5.0 and the marker is 0 to 86400 s old. Versions compare by
    // number, so v1.10.0-rc1 is newer than 1.5.0; a target that cannot be parsed counts as
    // neither.
    const std::vector<Case> cases = {
        {"900 s, recorded", {"1.4.0", "1.5.0", now - 900, true, digest}, InstallRecord{digest, now - 900}, true, false},
        {"901 s", {"1.4.0", "1.5.0", now - 901, true, digest}, InstallRecord{digest, now - 901}, false, false},
        {"no record", {"1.4.0", "1.5.0", now - 10, true, digest}, std::nullopt, false, false},
        {"record of another package", {"1.4.0", "1.5.0", now - 10, true, digest}, InstallRecord{std::string(64, 'b'), now - 10},
         false, false},
        {"record of another start", {"1.4.0", "1.5.0", now - 10, true, digest}, InstallRecord{digest, now - 11}, false,
         false},
        {"sharing was off", {"1.4.0", "1.5.0", now - 10, false, digest}, InstallRecord{digest, now - 10}, false, false},
        {"in the future", {"1.4.0", "1.5.0", now + 10, true, digest}, InstallRecord{digest, now + 10}, false, false},
        {"newer, 86400 s", {"1.5.0", "1.6.0", now - 86400, false, digest}, std::nullopt, false, true},
        {"newer, 86401 s", {"1.5.0", "1.6.0", now - 86401, false, digest}, std::nullopt, false, false},
        {"newer, in the future", {"1.5.0", "1.6.0", now + 5, false, digest}, std::nullopt, false, false},
        {"older", {"1.5.0", "1.4.9", now - 5, false, digest}, std::nullopt, false, false},
        {"unparsable version", {"1.5.0", "yeni", now - 60, false, digest}, std::nullopt, false, false},
        {"v-prefixed newer", {"1.5.0", "v1.10.0-rc1", now - 60, false, digest}, std::nullopt, false, true},
        {"this version, 120 s, recorded", {"1.4.0", "1.5.0", now - 120, true, digest}, InstallRecord{digest, now - 120},
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupFixture f;
        f.marker(c.marker);
        if (c.record) f.record(*c.record);
        const std::size_t mark = log_size();
        auto out = prepare_updater_at_startup(f.config(), update_failure_recorder(f.audit), false);
        EXPECT_EQ(out.resume_sharing, c.resume);
        EXPECT_EQ(out.install_failed, c.failed);
        // The marker is used once: it goes whatever the verdict, so a later start cannot resume or
        // report a second time.
        EXPECT_FALSE(fs::exists(f.updates() / "kurulum.json"));
        const auto s = f.shared->snapshot();
        auto rows = audit_rows(*f.audit);
        if (c.failed) {
            EXPECT_EQ(s.error, std::optional<std::string>(kLastInstallFailedText));
            EXPECT_NE(log_since(mark).find("güncelleme: son kurulum denemesi sonuç vermedi (uygulama eski sürümde)"),
                      std::string::npos);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].detay, std::optional<std::string>("kurulum sonuç vermedi"));
            f.shared->with([](UpdaterShared::Fields& x) { EXPECT_TRUE(x.keep_startup_error); });
        } else {
            EXPECT_FALSE(s.error);
            EXPECT_TRUE(rows.empty());
        }
    }
}

// Marker and record match and are 5 s old, which alone would resume sharing. Only the file's mode,
// kind or owner differs, so a refusal must come from that.
TEST(UpdaterStartup, RecordsThatAreNotTrusted) {
    const std::int64_t now = 1700000000;
    const std::string digest(64, 'a');
    for (int variant = 0; variant < 3; ++variant) {
        StartupFixture f;
        f.marker({"1.4.0", "1.5.0", now - 5, true, digest});
        f.record({digest, now - 5});
        const auto file = install_record_path(f.records(), ::getuid());
        if (variant == 0) fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
        if (variant == 1) fs::permissions(f.records(), fs::perms::group_write, fs::perm_options::add);
        if (variant == 2) {
            // Renaming keeps content, mode and owner; the sole difference is that the expected
            // path is now a link.
            fs::rename(file, f.records() / "gercek.json");
            fs::create_symlink(f.records() / "gercek.json", file);
        }
        auto config = f.config();
        EXPECT_FALSE(prepare_updater_at_startup(config, update_failure_recorder(f.audit), false).resume_sharing) << variant;
    }
    // Owned by someone else than the expected owner.
    StartupFixture f;
    f.marker({"1.4.0", "1.5.0", now - 5, true, digest});
    f.record({digest, now - 5});
    auto config = f.config();
    // Changing the file's real owner would need privileges, so the expected owner is shifted
    // instead.
    config.install_record_owner = ::getuid() + 1;
    EXPECT_FALSE(prepare_updater_at_startup(config, update_failure_recorder(f.audit), false).resume_sharing);
}

TEST(UpdaterStartup, UnreadableMarkers) {
    for (int variant = 0; variant < 5; ++variant) {
        StartupFixture f;
        fs::create_directories(f.updates());
        const fs::path m = f.updates() / "kurulum.json";
        // A readable copy of this marker reports a failed install, as 1.6.0 is newer and 5 s is
        // recent. `install_failed` thus tells whether the marker was accepted.
        const std::string good = write_install_marker({"1.5.0", "1.6.0", 1700000000 - 5, false, std::string(64, 'a')});
        // Trailing blanks are valid JSON, so only the size differs: 4097 bytes is one over the
        // limit, while variant 4 pads to exactly 4096 and is still read.
        if (variant == 0) std::ofstream(m) << good << std::string(4097 - good.size(), ' ');
        if (variant == 1) fs::create_directories(m);
        if (variant == 2) std::ofstream(m) << "{\"from\":\"1.5.0\",\"to\":\"1.6.0\",\"to\":\"1.6.0\",\"started_at\":1,\"sha256\":\"a\"}";
        // Well formed and recent, but without the digest, which is required.
        if (variant == 3) std::ofstream(m) << "{\"from\":\"1.5.0\",\"to\":\"1.6.0\",\"started_at\":" << 1700000000 - 5 << "}";
        if (variant == 4) std::ofstream(m) << good << std::string(4096 - good.size(), ' ');
        auto out = prepare_updater_at_startup(f.config(), update_failure_recorder(f.audit), false);
        EXPECT_EQ(out.install_failed, variant == 4) << variant;
        // A directory in the marker's place is exempt; the test does not demand its removal.
        if (variant != 1) {
            EXPECT_FALSE(fs::exists(m));
        }
    }
    // Unknown keys are ignored and `resume_share` may be absent. The lines below show the strict
    // side: a fractional time, a number in place of a boolean and a top level that is no object
    // are all refused.
    EXPECT_TRUE(read_install_marker("{\"from\":\"a\",\"to\":\"b\",\"started_at\":5,\"sha256\":\"c\",\"x\":[1]}"));
    EXPECT_FALSE(read_install_marker("{\"from\":\"a\",\"to\":\"b\",\"started_at\":5.5,\"sha256\":\"c\"}"));
    EXPECT_FALSE(read_install_marker("{\"from\":\"a\",\"to\":\"b\",\"started_at\":5,\"sha256\":\"c\",\"resume_share\":1}"));
    EXPECT_FALSE(read_install_marker("[]"));
}

TEST(UpdaterStartup, ReleaseNotesOfferedOnce) {
    StartupFixture f;
    fs::create_directories(f.updates());
    std::ofstream(f.updates() / "son-surum.txt") << "1.4.0";
    // Blanks are trimmed first and the text is then cut to 2000 characters, so the expected notes
    // are 2000 times "n" with no leading blank.
    std::ofstream(f.updates() / "notes-1.5.0.txt") << "  " << std::string(3000, 'n') << "  ";
    std::ofstream(f.updates() / "notes-1.3.0.txt") << "eski";
    std::ofstream(f.updates() / "notes-2.0.0.txt") << "yeni";
    // Start-up clears packages and notes older than the running 1.5.0 and keeps newer ones. A
    // .part file goes even for 2.0.0; a name without a parsable version and a directory both stay.
    std::ofstream(f.updates() / "T-VANO-Kurulum-1.3.0.deb") << "x";
    std::ofstream(f.updates() / "T-VANO-Kurulum-2.0.0.deb") << "x";
    std::ofstream(f.updates() / "T-VANO-Kurulum-2.0.0.deb.part") << "x";
    std::ofstream(f.updates() / "T-VANO-Kurulum-abc.deb") << "x";
    fs::create_directories(f.updates() / "T-VANO-Kurulum-1.0.0.deb");
    auto config = f.config();
    prepare_updater_at_startup(config, update_failure_recorder(f.audit), false);
    EXPECT_FALSE(fs::exists(f.updates() / "notes-1.3.0.txt"));
    EXPECT_FALSE(fs::exists(f.updates() / "T-VANO-Kurulum-1.3.0.deb"));
    EXPECT_FALSE(fs::exists(f.updates() / "T-VANO-Kurulum-2.0.0.deb.part"));
    for (const char* kept : {"notes-2.0.0.txt", "T-VANO-Kurulum-2.0.0.deb", "T-VANO-Kurulum-abc.deb", "T-VANO-Kurulum-1.0.0.deb"}) {
        EXPECT_TRUE(fs::exists(f.updates() / kept)) << kept;
    }
    // While notes are waiting, start-up leaves the last version alone. Only handing them out below
    // moves it to 1.5.0, so a program closed before the notes were fetched offers them again.
    EXPECT_EQ(read_text(f.updates() / "son-surum.txt"), "1.4.0");
    const std::string expected = "{\"version\":\"1.5.0\",\"previous_version\":\"1.4.0\",\"notes\":\"" + std::string(2000, 'n') + "\"}";
    EXPECT_EQ(update_notes_json(config), expected);
    EXPECT_EQ(read_text(f.updates() / "son-surum.txt"), "1.5.0");
    EXPECT_EQ(update_notes_json(config), expected);  // the same record again

    // The next start offers nothing.
    auto shared = std::make_shared<UpdaterShared>("1.5.0");
    // A new shared state stands for a new process. Without it the record kept in memory would be
    // returned again; now the file already says 1.5.0 and nothing is offered.
    config.shared = shared;
    prepare_updater_at_startup(config, update_failure_recorder(f.audit), false);
    EXPECT_EQ(update_notes_json(config), "null");
}

TEST(UpdaterStartup, LastVersionFileCases) {
    struct Case {
        const char* name;
        std::optional<std::string> last;
        std::optional<std::string> notes;
        bool offered;
        // The last-version file expected after start-up. If there is nothing to offer, it moves to
        // the running version at once.
        std::string after;
    };
    // The last version may have blanks around it but no "v" prefix, although the marker's target
    // version may carry one.
    for (const Case& c : std::vector<Case>{
             {"first start", std::nullopt, std::string("n"), false, "1.5.0"},
             {"notes only blanks", std::string("1.4.9"), std::string("   \n "), false, "1.5.0"},
             {"v-prefixed last version", std::string("v1.4.9"), std::string("n"), false, "1.5.0"},
             {"not UTF-8", std::string("1.4.9"), std::string("\xff\xfe"), false, "1.5.0"},
             {"no notes file", std::string("1.4.9"), std::nullopt, false, "1.5.0"},
             {"same version", std::string("1.5.0"), std::string("n"), false, "1.5.0"},
             {"with notes", std::string(" 1.4.9\n"), std::string("n"), true, " 1.4.9\n"}}) {
        SCOPED_TRACE(c.name);
        StartupFixture f;
        fs::create_directories(f.updates());
        if (c.last) std::ofstream(f.updates() / "son-surum.txt") << *c.last;
        if (c.notes) std::ofstream(f.updates() / "notes-1.5.0.txt") << *c.notes;
        prepare_updater_at_startup(f.config(), update_failure_recorder(f.audit), false);
        EXPECT_EQ(update_notes_json(f.config()) != "null", c.offered);
        // Skipped for offered notes, because the call above has handed them out and so already
        // moved the file on from `after`.
        if (!c.offered) {
            EXPECT_EQ(read_text(f.updates() / "son-surum.txt"), c.after);
        }
    }
    // A notes file over 16384 bytes counts as absent.
    StartupFixture f;
    fs::create_directories(f.updates());
    std::ofstream(f.updates() / "son-surum.txt") << "1.4.9";
    // One byte over the limit. The notes are dropped as a whole, not cut to 2000 characters as a
    // long but permitted file is.
    std::ofstream(f.updates() / "notes-1.5.0.txt") << std::string(16385, 'n');
    prepare_updater_at_startup(f.config(), update_failure_recorder(f.audit), false);
    EXPECT_EQ(update_notes_json(f.config()), "null");
}

}  // namespace
