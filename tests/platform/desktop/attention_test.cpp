#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_shell.hpp"
#include "testing/process/ends_with_parent.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x11/gtk_ticks.hpp"
#include "testing/x11/x_required.hpp"
#include "testing/x11/x_session.hpp"

namespace {

using namespace ryn::platform::desktop;
using Clock = std::chrono::steady_clock;

bool have(const char* program) { return ryn::testing::program_exists(program); }

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// Another Python installation first on the PATH, as a version manager puts it there (with none of
// Debian's modules). CPython finds its library from the first interpreter of its own name on the
// PATH when it was started by a name without a folder: Debian's python3 started as "python3" would
// take this one's library and fail to start (a version manager's full library: lose gi).
class OtherPythonFirstOnPath {
public:
    OtherPythonFirstOnPath() {
        const std::string version = run("/usr/bin/python3 -c 'import sys; print(\"python%d.%d\" % sys.version_info[:2])'");
        std::filesystem::create_directories(dir_.path() / "bin");
        std::filesystem::create_directories(dir_.path() / "lib" / version.substr(0, version.find('\n')));
        std::ofstream(dir_.path() / "bin" / "python3") << "#!/bin/sh\nexit 1\n";
        std::filesystem::permissions(dir_.path() / "bin" / "python3", std::filesystem::perms::owner_all);
        std::ofstream(dir_.path() / "lib" / version.substr(0, version.find('\n')) / "os.py");
    }
    std::string path() const {
        const char* rest = std::getenv("PATH");
        return (dir_.path() / "bin").string() + ":" + (rest != nullptr ? rest : "/usr/bin:/bin");
    }

private:
    ryn::testing::TempDir dir_;
};

// Another program's window over the whole screen with the keyboard focus, as a terminal the user
// is typing in: a separate process, so the window manager weighs the two as different programs.
// Debian's Python with python3-gi, whatever python3 comes first on the PATH: started by its full
// name, it finds its own library.
pid_t start_terminal_like_window(const std::string& display, const std::string& path) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ryn::testing::end_with_parent(parent, SIGTERM);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("PATH", path.c_str(), 1);
        ::execl("/usr/bin/python3", "/usr/bin/python3", "-c",
                "import gi\n"
                "gi.require_version('Gtk', '3.0')\n"
                "from gi.repository import Gtk\n"
                "w = Gtk.Window(title='ucbirim')\n"
                "w.set_default_size(1280, 800)\n"
                "w.move(0, 0)\n"
                "w.connect('destroy', Gtk.main_quit)\n"
                "w.show_all()\n"
                "Gtk.main()\n",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// A consent request while the user works in another program's window on top: the program's window
// must come above it at once and ask for attention (the urgency hint), for a known device taking
// the focus as well, for an unknown one without taking it (so typing meant for the terminal never
// lands in the request). Under Xvfb with openbox, the window manager the fault was seen under.
TEST(Attention, AConsentRequestBringsTheWindowAboveAnotherProgramsUnderOpenbox) {
    RYN_REQUIRE_X(have("xdotool"), "xdotool missing");
    RYN_REQUIRE_X(have("openbox"), "openbox missing");
    RYN_REQUIRE_X(::access("/usr/bin/python3", X_OK) == 0 &&
                      std::system("/usr/bin/python3 -c \"import gi; gi.require_version('Gtk', '3.0')\" 2>/dev/null") == 0,
                  "python3-gi missing");
    ryn::testing::XSession x(true, false);
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
    ::setenv("DISPLAY", x.display().c_str(), 1);
    std::string error;
    auto shell = make_gtk_desktop_shell("dikkat", error);
    ASSERT_TRUE(shell) << error;
    DesktopShell* s = shell.get();
    shell->load_page("<!doctype html><html><body>onay</body></html>");
    auto* window = static_cast<GtkWidget*>(s->native_main_window());
    const xcb_window_t main_xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    ryn::testing::XProbe probe(x.display());
    ASSERT_TRUE(probe.ok());

    const OtherPythonFirstOnPath other_python;
    const pid_t terminal_pid = start_terminal_like_window(x.display(), other_python.path());
    xcb_window_t terminal = 0;
    auto active = [&] {
        auto v = probe.property(probe.root(), "_NET_ACTIVE_WINDOW");
        return v.empty() ? 0u : v[0];
    };
    // Later in the window manager's stacking list is higher on the screen.
    auto above_terminal = [&] {
        auto v = probe.property(probe.root(), "_NET_CLIENT_LIST_STACKING");
        auto m = std::find(v.begin(), v.end(), main_xid);
        auto t = std::find(v.begin(), v.end(), terminal);
        return m != v.end() && t != v.end() && m > t;
    };
    auto urgent = [&] {
        auto hints = probe.property(main_xid, "WM_HINTS");
        return !hints.empty() && (hints[0] & (1u << 8)) != 0;  // XUrgencyHint
    };
    // The user clicks into the terminal: it has the focus and lies on top.
    auto use_terminal = [&] {
        const std::string id = std::to_string(terminal);
        run("xdotool windowactivate --sync " + id + " mousemove --window " + id + " 200 200 click 1");
    };

    // Each case: the user works in the terminal, then a request arrives as hosting sends it.
    struct Case {
        const char* name;
        bool hidden_first;  // the window was closed to the tray
        bool known_device;
        bool ready = false, above = false, urgent = false, focused = false, shown = false;
    };
    std::vector<Case> cases = {{"unknown device, window behind", false, false},
                               {"unknown device, window in the tray", true, false},
                               {"known device, window behind", false, true}};
    std::size_t current = 0;
    int step = 0;
    bool terminal_ended = false;
    int terminal_status = 0;
    Clock::time_point since = Clock::now();
    std::function<bool()> tick = [&] {
        const auto waited = Clock::now() - since;
        auto next = [&](int to) {
            step = to;
            since = Clock::now();
        };
        if (terminal == 0) {
            // Its process ended before its window showed (Python did not start, gi is missing).
            if (::waitpid(terminal_pid, &terminal_status, WNOHANG) == terminal_pid) {
                terminal_ended = true;
                s->quit(4);
                return false;
            }
            const std::string found = run("xdotool search --onlyvisible --name '^ucbirim$' 2>/dev/null");
            if (!found.empty()) terminal = static_cast<xcb_window_t>(std::stoul(found));
            if (terminal == 0 && waited > std::chrono::seconds(20)) {
                s->quit(3);
                return false;
            }
            return true;
        }
        Case& c = cases[current];
        switch (step) {
            case 0:
                if (c.hidden_first) s->hide_main_window();
                use_terminal();
                next(1);
                return true;
            case 1:  // the terminal has the focus and lies on top; the request arrives
                if (waited < std::chrono::milliseconds(300)) return true;
                c.ready = active() == terminal && !above_terminal();
                if (c.known_device) {
                    s->show_main_window();
                } else {
                    s->reveal_main_window();
                }
                s->request_attention();
                next(2);
                return true;
            case 2:
                // Sampled after a while: the window must stay above, not only pass over it.
                if (waited < std::chrono::milliseconds(1500)) return true;
                c.above = above_terminal();
                c.urgent = urgent();
                c.focused = active() == main_xid;
                c.shown = probe.shown(main_xid);
                // The screen as the user sees it, for a person to look at (RYN_SHOT_DIR, as PPM).
                if (const char* dir = std::getenv("RYN_SHOT_DIR")) {
                    probe.screenshot(probe.root(), std::string(dir) + "/item5-consent-" + std::to_string(current) + ".ppm");
                }
                if (++current == cases.size()) {
                    s->quit(0);
                    return false;
                }
                next(0);
                return true;
        }
        return false;
    };
    const int code = ryn::testing::run_ticking(*shell, tick, 150, 90);
    ASSERT_FALSE(terminal_ended) << "the other program's window (Debian's python3 with gi) ended before it showed, status "
                                 << terminal_status;
    ::kill(terminal_pid, SIGTERM);
    ::waitpid(terminal_pid, nullptr, 0);
    ASSERT_EQ(code, 0) << "stopped in case " << current << ", step " << step;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.ready) << "the terminal was not on top with the focus";
        EXPECT_TRUE(c.shown);
        EXPECT_TRUE(c.above) << "the request left the window under the terminal";
        // An unknown device's request never takes the keyboard focus and keeps asking for
        // attention; a known device's takes the focus, which ends the asking.
        EXPECT_EQ(c.focused, c.known_device);
        EXPECT_EQ(c.urgent, !c.known_device) << "urgency hint";
    }
    shell.reset();
}

}  // namespace
