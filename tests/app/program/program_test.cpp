#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/audit/audit_log.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "platform/protect/protect.hpp"
#include "testing/eventually.hpp"
#include "testing/process/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x11/x_session.hpp"
#include "testing/x11/ubsan_suppressed.hpp"

namespace {

namespace fs = std::filesystem;
using ryn::testing::Child;
using ryn::testing::ChildResult;
using ryn::testing::eventually;

// Each look at the window runs an X client, so the window is polled at a gentle pace.
constexpr std::chrono::milliseconds kWindowPoll(100);

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A user of its own: home, data, configuration and runtime folders in one temporary folder.
struct User {
    ryn::testing::TempDir dir;
    fs::path data() const { return dir.path() / "data" / "T-VANO"; }
    std::map<std::string, std::string> env(const std::string& display = "") const {
        std::map<std::string, std::string> e = {
            {"HOME", dir.path().string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"XDG_RUNTIME_DIR", dir.path().string()},
            {"LSAN_OPTIONS", std::string("suppressions=") + RYN_LSAN_SUPPRESSIONS},
            {"UBSAN_OPTIONS", ryn::testing::ubsan_options_with(RYN_UBSAN_SUPPRESSIONS)},
        };
        if (!display.empty()) e["DISPLAY"] = display;
        return e;
    }
};

const std::vector<std::string> kNoDesktop = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};

ChildResult run_tvano(const User& user, const std::vector<std::string>& args, const std::string& display = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Child c(RYN_TVANO_BIN, args, user.env(display), display.empty() ? kNoDesktop : std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS"});
    return c.wait(limit);
}

TEST(Program, StatusReport) {
    User fresh;
    auto r = run_tvano(fresh, {"--durum"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "T-VANO v1.4.0\nveri_dizini: " + fresh.data().string() +
                         "\ncihaz_id: yok (uygulama bu kullanıcıda henüz hiç açılmamış)\n");
    EXPECT_FALSE(fs::exists(fresh.data()));  // the report makes no key, no log, no folder

    // With a key made the way the program makes it, line 3 is its device number.
    User known;
    std::string expected_id;
    {
        ::setenv("XDG_CONFIG_HOME", (known.dir.path() / "config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        auto protector = ryn::platform::protect::make_user_protector();
        auto made = ryn::identity::create_device_identity(*protector, known.data(), known.data() / "kimlik.bin");
        ASSERT_TRUE(made);
        expected_id = ryn::identity::device_number_of_key(made->public_key());
    }
    r = run_tvano(known, {"baska", "--durum"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\ncihaz_id: " + expected_id + "\n"), std::string::npos) << r.out;

    // A damaged key is reported, not replaced.
    std::ofstream(known.data() / "kimlik.bin", std::ios::trunc) << "bozuk";
    r = run_tvano(known, {"--durum"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\ncihaz_id: HATA ("), std::string::npos) << r.out;
    EXPECT_EQ(read_file(known.data() / "kimlik.bin"), "bozuk");

    // No folder can be named: the report ends after line 2.
    Child c(RYN_TVANO_BIN, {"--durum"}, {}, {"HOME", "XDG_DATA_HOME", "DISPLAY"});
    auto nohome = c.wait(std::chrono::seconds(60));
    EXPECT_EQ(nohome.out, "T-VANO v1.4.0\nveri_dizini: bulunamadı (XDG_DATA_HOME ve HOME tanımlı değil)\n");
}

// Without a display the program says so on the terminal and in its log, and the exit code says
// that it did not run: restarting or reinstalling would not help.
TEST(Program, WithoutDisplayTheWindowCannotBeBuiltAndTheMessageSaysWhy) {
    // A display number nobody serves here.
    int unused = 4242;
    while (fs::exists(fs::path("/tmp/.X11-unix") / fmt::format("X{}", unused))) ++unused;
    const std::string absent = fmt::format(":{}", unused);
    struct Case {
        std::vector<std::string> args;  // near-misses of the switches start the program normally
        std::string display;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{}, "", "T-VANO başlatılamadı: açık bir ekran (X11 masaüstü) bulunamadı, DISPLAY değişkeni boş."},
        {{"--DURUM"}, "", "T-VANO başlatılamadı: açık bir ekran (X11 masaüstü) bulunamadı"},
        {{"--durum=1"}, "", "T-VANO başlatılamadı: açık bir ekran (X11 masaüstü) bulunamadı"},
        {{"x--durum", "--Help", "-version"}, "", "T-VANO başlatılamadı: açık bir ekran (X11 masaüstü) bulunamadı"},
        {{}, absent,
         "T-VANO başlatılamadı: \"" + absent +
             "\" ekranına bağlanılamadı (bu ekranda çalışan bir X sunucusu yok ya da bağlantıyı kabul etmedi)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none) " + c.display : c.args[0]);
        User user;
        auto r = run_tvano(user, c.args, c.display);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("T-VANO: " + c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("yeniden kurun"), std::string::npos) << r.err;
        const std::string log = read_file(user.data() / "logs" / "uygulama.log");
        const auto first = log.find("uygulama başlatılamadı: ");
        const auto second = log.find("açılış hatası: " + c.says);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_NE(second, std::string::npos) << log;
        EXPECT_LT(first, second);
    }
}

// --help and --version answer without a display, a log or a data folder, and end with 0.
TEST(Program, HelpAndVersionAnswerWithoutADisplay) {
    User user;
    auto version = run_tvano(user, {"--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "T-VANO 1.4.0\n");
    EXPECT_EQ(version.err, "");

    auto help = run_tvano(user, {"--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Kullanım: t-vano [SEÇENEK]\nT-VANO 1.4.0: ", 0), 0u) << help.out;
    for (const char* option : {"\n  --durum ", "\n  --help ", "\n  --version "}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
    }
    // Among other arguments too, as the status switch.
    auto later = run_tvano(user, {"x", "--help"});
    EXPECT_EQ(later.exit_code, 0);
    EXPECT_EQ(later.out, help.out);
    EXPECT_FALSE(fs::exists(user.data()));
}

std::optional<std::uint32_t> find_window(const std::string& display, const std::string& name_regex) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        Child c("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", name_regex}, {{"DISPLAY", display}});
        auto r = c.wait(std::chrono::seconds(10));
        std::istringstream in(r.out);
        std::uint32_t id = 0;
        if (in >> id) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
}

void xdotool(const std::string& display, const std::vector<std::string>& args) {
    Child c("/usr/bin/xdotool", args, {{"DISPLAY", display}});
    c.wait(std::chrono::seconds(10));
}

TEST(Program, WindowSecondLaunchTrayAndScreenshotUnderXvfb) {
    ryn::testing::XSession x(true, true);
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
    for (const char* needed : {"xdotool", "openbox", "trayer"})
        RYN_REQUIRE_X(ryn::testing::program_exists(needed), std::string(needed) + " is not installed");
    User user;
    Child first(RYN_TVANO_BIN, {}, user.env(x.display()), {"DBUS_SESSION_BUS_ADDRESS"});
    auto window = find_window(x.display(), "^T-VANO$");
    ASSERT_TRUE(window) << "main window did not appear";
    ryn::testing::XProbe probe(x.display());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(eventually([&] { return probe.shown(*window); }, std::chrono::seconds(60), kWindowPoll));
    // ps, top and pgrep find the running program by its name.
    EXPECT_EQ(read_file(fs::path("/proc") / std::to_string(first.pid()) / "comm"), "t-vano\n");

    // Minimised, then a second launch brings it forward and ends at once.
    // The window manager may still be settling on a loaded machine: ask again until it minimises.
    ASSERT_TRUE(eventually([&] {
        xdotool(x.display(), {"windowminimize", std::to_string(*window)});
        return eventually([&] { return !probe.shown(*window); }, std::chrono::seconds(1), kWindowPoll);
    }, std::chrono::seconds(60), kWindowPoll));
    auto second = run_tvano(user, {"--ac", "belge.txt"}, x.display(), std::chrono::seconds(120));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(eventually([&] { return probe.shown(*window); }, std::chrono::seconds(60), kWindowPoll)) << "the first window did not come forward";

    // The page is drawn: with the built front end its page background and side bar colours, in a
    // build without it the placeholder's dark blue background and orange bar.
    std::vector<std::uint8_t> rgb;
    const bool drawn = eventually(
        [&] {
            if (!probe.screenshot(*window, "t-vano-pencere.ppm", &rgb)) return false;
            auto has = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
                for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
                    if (rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b) return true;
                return false;
            };
            return (has(0xf4, 0xf6, 0xfa) && has(0xed, 0xf1, 0xf7)) || (has(0x16, 0x32, 0x4f) && has(0xf2, 0xa5, 0x41));
        },
        std::chrono::seconds(90), kWindowPoll);
    EXPECT_TRUE(drawn) << "screenshot written to t-vano-pencere.ppm";

    // The tray icon is embedded by the tray host; its menu's last item ends the program.
    auto tray = find_window(x.display(), "^ana$");
    ASSERT_TRUE(tray) << "no tray icon";
    xdotool(x.display(), {"mousemove", "--window", std::to_string(*tray), "10", "10", "click", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    xdotool(x.display(), {"key", "Up"});
    xdotool(x.display(), {"key", "Return"});
    auto end = first.wait(std::chrono::seconds(120));
    EXPECT_EQ(end.exit_code, 0) << end.err;
    EXPECT_EQ(end.err.find("ERROR: AddressSanitizer"), std::string::npos) << end.err;
    EXPECT_FALSE(fs::exists(user.data() / "cokme-isareti.txt"));
    EXPECT_TRUE(fs::exists(user.data() / "denetim.db"));
}

}  // namespace

namespace {

// A real fault in the running program leaves its crash-log line and marker; the next start
// reports it in the log and the audit table and removes the marker.
TEST(Program, RealCrashIsReportedByTheNextStart) {
    ryn::testing::XSession x(false, false);
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
    RYN_REQUIRE_X(ryn::testing::program_exists("xdotool"), "xdotool is not installed");
    User user;
    {
        Child first(RYN_TVANO_BIN, {}, user.env(x.display()), {"DBUS_SESSION_BUS_ADDRESS"});
        ASSERT_TRUE(find_window(x.display(), "^T-VANO$"));
        ::kill(first.pid(), SIGSEGV);
        auto end = first.wait(std::chrono::seconds(30));
        EXPECT_NE(end.exit_code, 0);
    }
    const std::string crash_log = read_file(user.data() / "logs" / "cokme.log");
    EXPECT_TRUE(std::regex_match(crash_log, std::regex("^\\[[-0-9 :]+ UTC\\] v1\\.4\\.0 panik @ sinyal: SIGSEGV\n$")))
        << crash_log;
    const std::string marker = read_file(user.data() / "cokme-isareti.txt");
    EXPECT_TRUE(std::regex_match(marker, std::regex("^[0-9]+\t0\tsinyal: SIGSEGV$"))) << marker;

    {
        Child again(RYN_TVANO_BIN, {}, user.env(x.display()), {"DBUS_SESSION_BUS_ADDRESS"});
        ASSERT_TRUE(find_window(x.display(), "^T-VANO$"));
        // Start-up runs once the window exists; it consumes the marker.
        EXPECT_TRUE(eventually(
            [&] {
                return read_file(user.data() / "logs" / "uygulama.log").find("önceki çalışma") != std::string::npos &&
                       !fs::exists(user.data() / "cokme-isareti.txt");
            },
            std::chrono::seconds(30), kWindowPoll));
        // The audit row follows the log line at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(again.pid(), SIGTERM);
        again.wait(std::chrono::seconds(30));
    }
    EXPECT_FALSE(fs::exists(user.data() / "cokme-isareti.txt"));
    const std::string log = read_file(user.data() / "logs" / "uygulama.log");
    EXPECT_NE(log.find("önceki çalışma beklenmedik şekilde kapanmış: "), std::string::npos) << log;
    EXPECT_NE(log.find("paylaşım kapalıydı · sinyal: SIGSEGV"), std::string::npos) << log;

    auto conn = ryn::app::audit::open_audit_db((user.data() / "denetim.db").string());
    ASSERT_TRUE(conn) << conn.error();
    ryn::app::audit::AuditLog audit(std::move(*conn), false);
    auto rows = ryn::app::audit::read_audit_tail(audit, 10);
    ASSERT_TRUE(rows);
    // The dying run's own fault watcher may still record the fault before the signal ends it, so
    // the crash row is looked for among the rows rather than expected last.
    auto crash = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.tip == "uygulama_coktu"; });
    ASSERT_NE(crash, rows->end());
    EXPECT_NE(crash->detay.value_or("").find(" UTC · paylaşım kapalıydı · sinyal: SIGSEGV"), std::string::npos);
}

}  // namespace

namespace {

// While sharing runs, closing the window only hides it; a left click on the tray icon brings it
// back; the tray's exit ends the program normally.
TEST(Program, ClosingWhileSharingHidesToTheTrayUnderXvfb) {
    ryn::testing::XSession x(true, true);
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
    for (const char* needed : {"xdotool", "openbox", "trayer"})
        RYN_REQUIRE_X(ryn::testing::program_exists(needed), std::string(needed) + " is not installed");
    User user;
    Child program(RYN_TVANO_SHARING_BIN, {}, user.env(x.display()), {"DBUS_SESSION_BUS_ADDRESS"});
    auto window = find_window(x.display(), "^T-VANO$");
    ASSERT_TRUE(window);
    auto tray = find_window(x.display(), "^ana$");
    ASSERT_TRUE(tray) << "no tray icon";
    ryn::testing::XProbe probe(x.display());
    ASSERT_TRUE(eventually([&] { return probe.shown(*window); }, std::chrono::seconds(60), kWindowPoll));

    // The close a window manager sends when the user closes the window.
    probe.request_close(*window);
    EXPECT_TRUE(eventually([&] { return !probe.viewable(*window); }, std::chrono::seconds(60), kWindowPoll)) << "the window did not hide";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(::waitpid(program.pid(), nullptr, WNOHANG), 0) << "the program ended instead of hiding";

    xdotool(x.display(), {"mousemove", "--window", std::to_string(*tray), "10", "10", "click", "1"});
    EXPECT_TRUE(eventually([&] { return probe.shown(*window); }, std::chrono::seconds(60), kWindowPoll)) << "a left click did not bring it back";

    xdotool(x.display(), {"mousemove", "--window", std::to_string(*tray), "10", "10", "click", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    xdotool(x.display(), {"key", "Up"});
    xdotool(x.display(), {"key", "Return"});
    auto end = program.wait(std::chrono::seconds(30));
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

// A busy X server turns a connection away (it closes it at once) and takes the next one: the
// window still comes up, with no start-up error. The display's name leads at first to a socket of
// the test's own, which takes the program's first connection and closes it once the name leads
// to a real X server instead.
TEST(Program, AConnectionTheDisplayTurnsAwayIsTriedAgainUnderXvfb) {
    ryn::testing::XSession x(false, false);
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
    RYN_REQUIRE_X(ryn::testing::program_exists("xdotool"), "xdotool is not installed");
    const fs::path sockets = "/tmp/.X11-unix";
    int number = 4300;
    while (fs::exists(fs::symlink_status(sockets / fmt::format("X{}", number)))) ++number;
    const fs::path name = sockets / fmt::format("X{}", number);
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } removed{name};
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(name.string().size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.c_str(), name.string().size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);

    User user;
    Child program(RYN_TVANO_BIN, {}, user.env(fmt::format(":{}", number)), {"DBUS_SESSION_BUS_ADDRESS"});
    pollfd ready{listener, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 60000);
    const int first = polled == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    ASSERT_GE(first, 0) << "the program never connected to its display";
    fs::remove(name);
    fs::create_symlink(sockets / ("X" + x.display().substr(1)), name);
    ::close(first);

    const auto window = find_window(x.display(), "^T-VANO$");
    ASSERT_TRUE(window) << "no window";
    ryn::testing::XProbe probe(x.display());
    ASSERT_TRUE(probe.ok());
    EXPECT_TRUE(eventually([&] { return probe.shown(*window); }, std::chrono::seconds(60), kWindowPoll));
    // The window is the program's own, not a start-up error's box.
    const std::string log = read_file(user.data() / "logs" / "uygulama.log");
    EXPECT_EQ(log.find("uygulama başlatılamadı"), std::string::npos) << log;
    EXPECT_EQ(::waitpid(program.pid(), nullptr, WNOHANG), 0) << "the program ended";
    ::kill(program.pid(), SIGTERM);
    const auto end = program.wait(std::chrono::seconds(60));
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

}  // namespace
