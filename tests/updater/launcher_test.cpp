/*
 * Runs the pkexec launcher, the root-side installation and the relauncher against a small signed
 * package in a temporary folder. LauncherFixture signs the package and passes the scenario to the
 * child processes through RYN_TEST_* environment variables, which belong to the whole test process
 * and are set afresh by each new fixture. A launch gives either an installer to poll or wait for,
 * or an error with a kind and a text; the install record under the temporary root shows whether
 * the privileged side accepted the package. The root installation is also called directly with a
 * recording disk, and the relauncher is spawned by hand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/install_record.hpp"
#include "updater/installer_watch.hpp"
#include "updater/root_install.hpp"
#include "platform/launcher/installer_launcher.hpp"
#include "testing/recording_disk.hpp"
#include "update_fixture.hpp"

// Handed to posix_spawn so that the relauncher inherits the RYN_TEST_* variables; POSIX leaves
// this declaration to the program.
extern char** environ;

namespace {

using namespace ryn::updater;
using ryn::platform::launcher::InstallRequest;
using ryn::platform::launcher::LaunchFailure;

// A signed package on disk and the real launcher pointed at the test's pkexec and root helper.
struct LauncherFixture {
    ryn::testing::TempDir dir;
    ryn::testing::TestSigner signer;
    std::string deb;
    InstallRequest request;
    ryn::platform::launcher::LauncherPaths paths;

    // Size, digest and signature all come from the same bytes in `deb`, so a test that alters the
    // file afterwards leaves a request that still describes the original. The variables are set
    // with overwrite on, which replaces values left by an earlier fixture.
    LauncherFixture() {
        deb = ryn::testing::build_deb(dir.path() / "build", "t-vano", "1.5.0");
        request.package = dir.path() / "T-VANO-Kurulum-1.5.0.deb";
        // The unnamed stream closes at the end of this statement, so the whole package is in the
        // file before anything reads it.
        std::ofstream(request.package, std::ios::binary) << deb;
        request.version = "1.5.0";
        request.size = deb.size();
        request.sha256_hex = hex_lower(ryn::testing::sha256_of(deb));
        request.signature_base64 = signer.sign("1.5.0", deb.size(), ryn::testing::sha256_of(deb));
        request.started_at = 1700000123;
        paths.relauncher = RYN_RELAUNCHER_BIN;
        paths.pkexec = RYN_TEST_PKEXEC_BIN;
        paths.root_helper = RYN_TEST_ROOT_HELPER_BIN;
        paths.program = "/bin/true";
        ::setenv("RYN_TEST_ROOT", (dir.path() / "root").c_str(), 1);
        ::setenv("RYN_TEST_SIGNING_KEY", hex_lower(signer.public_key()).c_str(), 1);
        ::setenv("RYN_TEST_PKEXEC", "run", 1);
        ::setenv("RYN_TEST_INSTALLER", "exit 0", 1);
    }

    // Polls the started installer until it ends (at most `limit`).
    static std::optional<ryn::platform::launcher::InstallerEnd> wait_end(ryn::platform::launcher::InstallerProcess& p,
                                                              std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (auto end = p.poll()) return end;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // An empty result means that time ran out. An installer killed by a signal still gives an
        // InstallerEnd, with an empty exit_code.
        return std::nullopt;
    }
};

TEST(InstallerLauncher, InstallerEnds) {
    struct Case {
        const char* script;
        std::optional<std::int32_t> code;
    };
    // `$$` is the shell's own process id, so the third script kills itself and has no exit code to
    // report. The install record is expected in all three cases, even when the installer fails.
    for (const Case& c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", std::nullopt}}) {
        SCOPED_TRACE(c.script);
        // The constructor sets the installer script to "exit 0", so the case's script has to be
        // set after it.
        LauncherFixture f;
        ::setenv("RYN_TEST_INSTALLER", c.script, 1);
        auto launcher = ryn::platform::launcher::make_pkexec_launcher(f.paths);
        auto started = launcher->launch(f.request);
        ASSERT_TRUE(started) << started.error().text;
        ASSERT_TRUE(*started);
        auto end = LauncherFixture::wait_end(**started, std::chrono::seconds(10));
        ASSERT_TRUE(end);
        EXPECT_EQ(end->exit_code, c.code);
        (*started)->keep_program();
        // The privileged side recorded the installation it was authorised for, and removed its copy.
        auto record = read_trusted_install_record(f.dir.path() / "root" / "kurulum", ::getuid(), ::getuid());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->sha256, f.request.sha256_hex);
        EXPECT_EQ(record->started_at, f.request.started_at);
        EXPECT_FALSE(fs::exists(f.dir.path() / "root" / "paket" / "t-vano-1.5.0.deb"));
    }
}

// The privileged side's record is on the disk before it takes its name and the name after: a
// power cut during the installation must not leave the next start without the record it compares
// its install marker with.
TEST(RootInstall, TheRecordIsFlushedBeforeItsRenameAndTheFolderAfter) {
    LauncherFixture f;
    // canonical fails on a path that does not exist, so it resolves the temporary folder and
    // "root" is appended afterwards. The recorded steps are compared as text, so both sides need
    // the same spelling of the path.
    const auto root = std::filesystem::canonical(f.dir.path()) / "root";
    RootInstallArgs args;
    args.package = f.request.package;
    args.version = f.request.version;
    args.size = std::to_string(f.request.size);
    args.sha256_hex = f.request.sha256_hex;
    args.signature_base64 = f.request.signature_base64;
    args.started_at = std::to_string(f.request.started_at);
    args.uid = ::getuid();
    ryn::testing::RecordingDisk disk;
    const auto calls = disk.calls();
    RootInstallPaths paths;
    paths.copy_folder = root / "paket";
    paths.record_folder = root / "kurulum";
    paths.installer = {"/bin/true"};
    // `paths` holds a plain pointer here; `calls` must stay alive until run_root_install returns.
    paths.disk = calls.get();
    const std::vector<SigningKey> keys{f.signer.public_key()};
    const int report = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(report, 0);
    EXPECT_EQ(run_root_install(args, keys, paths, report), 0);
    ::close(report);
    const std::string record = install_record_path(paths.record_folder, args.uid).string();
    // The whole list is compared, so a missing, extra or reordered step fails. The .tmp file lies
    // in the record's own folder, which keeps the rename within one file system.
    EXPECT_EQ(disk.steps(), (std::vector<std::string>{"flush " + record + ".tmp", "rename " + record + ".tmp -> " + record,
                                                       "flush folder " + paths.record_folder.string()}));
    EXPECT_TRUE(read_trusted_install_record(paths.record_folder, ::getuid(), ::getuid()));
}

TEST(InstallerLauncher, StartFailures) {
    struct Case {
        const char* name;
        std::function<void(LauncherFixture&)> setup;
        LaunchFailure::Kind kind;
        // Compared as a prefix: the text for a missing pkexec, for one, goes on after the colon.
        std::string text;
    };
    const std::vector<Case> cases = {
        {"prompt dismissed", [](LauncherFixture&) { ::setenv("RYN_TEST_PKEXEC", "declined", 1); },
         LaunchFailure::Declined, "yönetici izni verilmedi"},
        {"authorisation refused", [](LauncherFixture&) { ::setenv("RYN_TEST_PKEXEC", "denied", 1); },
         LaunchFailure::Declined, "yönetici izni verilmedi"},
        {"no pkexec", [](LauncherFixture& f) { f.paths.pkexec = f.dir.path() / "pkexec-yok"; }, LaunchFailure::Failed,
         "pkexec bulunamadı: "},
        {"signature by another key",
         [](LauncherFixture&) {
             // The request keeps the fixture signer's signature; what changes is the key the
             // helper is told to check it with.
             ryn::testing::TestSigner other;
             ::setenv("RYN_TEST_SIGNING_KEY", hex_lower(other.public_key()).c_str(), 1);
         },
         LaunchFailure::Failed, "kurulum yardımcısı 14 koduyla çıktı"},
        {"package swapped after the check",
         [](LauncherFixture& f) {
             std::string other = f.deb;
             // Flipping one bit of the last byte keeps the size as requested, so the content is
             // all that differs.
             other[other.size() - 1] ^= 1;
             std::ofstream(f.request.package, std::ios::binary) << other;
         },
         LaunchFailure::Failed, "kurulum yardımcısı 14 koduyla çıktı"},
        {"package is a link",
         [](LauncherFixture& f) {
             // The link leads to the very same bytes, so it is refused for being a link, with a
             // different code from altered content.
             fs::rename(f.request.package, f.dir.path() / "gercek.deb");
             fs::create_symlink(f.dir.path() / "gercek.deb", f.request.package);
         },
         LaunchFailure::Failed, "kurulum yardımcısı 12 koduyla çıktı"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherFixture f;
        // Setup runs after the constructor, to override its values, and before the launcher is
        // made from the paths.
        c.setup(f);
        auto r = ryn::platform::launcher::make_pkexec_launcher(f.paths)->launch(f.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << r.error().text;
        // A refused start must leave no record, or it would look like an authorised installation.
        EXPECT_FALSE(read_trusted_install_record(f.dir.path() / "root" / "kurulum", ::getuid(), ::getuid()));
    }
}

TEST(InstallerLauncher, WatchCountsFromStarted) {
    // The installer keeps running: after 2.5 s the application is asked to exit.
    LauncherFixture f;
    ::setenv("RYN_TEST_INSTALLER", "sleep 4", 1);
    auto started = ryn::platform::launcher::make_pkexec_launcher(f.paths)->launch(f.request);
    ASSERT_TRUE(started);
    // Taken after launch has returned, so time spent on starting does not count towards the 2.5 s.
    // The 4 s sleep outlasts that wait.
    const auto t0 = std::chrono::steady_clock::now();
    auto wait = wait_for_installer(std::move(*started), *system_updater_clock());
    EXPECT_EQ(wait.kind, InstallerWait::StillRunning);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));

    // Ends at once with 3.
    ::setenv("RYN_TEST_INSTALLER", "exit 3", 1);
    // The first process was moved into wait_for_installer, so `started` needs a new launch before
    // it is used again.
    started = ryn::platform::launcher::make_pkexec_launcher(f.paths)->launch(f.request);
    ASSERT_TRUE(started);
    wait = wait_for_installer(std::move(*started), *system_updater_clock());
    EXPECT_EQ(wait.kind, InstallerWait::Exited);
    EXPECT_EQ(wait.exit_code, 3);
}

TEST(InstallerLauncher, RelauncherStartsTheProgramAgainOnceItIsGone) {
    LauncherFixture f;
    const fs::path flag = f.dir.path() / "yeniden-acildi";
    const fs::path program = f.dir.path() / "program.sh";
    std::ofstream(program) << "#!/bin/sh\necho acildi > '" << flag.string() << "'\n";
    // A file made by ofstream has no execute permission, and the relauncher has to run this one.
    fs::permissions(program, fs::perms::owner_all);
    // The "program": a process that ends a moment later.
    pid_t old_program = ::fork();
    // The child leaves through _exit, so it does not run the exit handlers or flush the buffers it
    // copied from the test process.
    if (old_program == 0) {
        ::usleep(300000);
        ::_exit(0);
    }
    int to_child[2];
    // O_CLOEXEC keeps both pipe ends out of the relauncher except the copy dup2 puts on its
    // standard input. Were the write end inherited too, closing it here would not bring end of
    // input.
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    std::vector<std::string> args = {RYN_RELAUNCHER_BIN,       RYN_TEST_PKEXEC_BIN, RYN_TEST_ROOT_HELPER_BIN,
                                     program.string(),         std::to_string(old_program), f.request.package.string(),
                                     f.request.version,        std::to_string(f.request.size), f.request.sha256_hex,
                                     f.request.signature_base64, std::to_string(f.request.started_at)};
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn;
    // the list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t relauncher = 0;
    ASSERT_EQ(::posix_spawn(&relauncher, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(to_child[1]);  // the program is leaving: no "kal"
    ::waitpid(old_program, nullptr, 0);
    // The old program was reaped just above; until then its process id would still exist as a
    // zombie. The wait for the flag lasts at most 200 × 50 ms, about 10 s.
    for (int i = 0; i < 200 && !fs::exists(flag); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(flag));
    ::waitpid(relauncher, nullptr, 0);
}

}  // namespace
