// A program that holds remote keys and a mouse button when it dies by a fault must not leave them
// pressed on this computer: the X server keeps XTest presses down after their client is gone, so
// only the dying program's own fault handlers can release them. Each case runs a child that
// presses through the real XTest backend, records the presses in the held-input table, then
// ends; the parent reads the server's keymap and pointer state from outside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/crash/fault_hook.hpp"
#include "app/crash/fault_state.hpp"
#include "app/hosting/input_release.hpp"
#include "host/input/held_inputs.hpp"
#include "platform/input/emergency_release.hpp"
#include "platform/input/scan_codes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x11/x_session.hpp"
#include "testing/x11/x_witness.hpp"

namespace ryn::app::hosting {
namespace {

namespace fs = std::filesystem;
using platform::input::ActionKind;
using platform::input::InjectAction;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr std::uint8_t kControlLeftKeycode = 37;  // evdev 29 + 8
constexpr std::uint8_t kKeyAKeycode = 38;         // evdev 30 + 8
constexpr std::uint16_t kButton1Mask = XCB_BUTTON_MASK_1;

// Presses ControlLeft, KeyA and the left button through the real backend, as the input worker
// does (recorded first, then injected), then ends the way `end` says.
void hold_and_end(const std::string& display, const fs::path& home, bool prepare_signal_path,
                  const std::function<void()>& end) {
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // The sanitizer's report of the deliberate fault is not a finding of this test.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    crash::install_fault_handlers();
    if (prepare_signal_path && !platform::input::prepare_emergency_release(display)) ::_exit(90);
    // Kept for the rest of the child: the releases of the terminate path go through it.
    auto* backend = platform::input::make_xtest_input_backend(display).release();
    if (!backend->supported()) ::_exit(91);
    install_held_input_release(backend);
    const wire::InputEvent presses[] = {wire::Key{"ControlLeft", true}, wire::Key{"KeyA", true},
                                            wire::MouseButton{0, true}};
    for (const auto& e : presses) host::input::track_held_input(e);
    std::vector<InjectAction> actions;
    for (const char* name : {"ControlLeft", "KeyA"}) {
        const auto code = platform::input::scan_code_for(name);
        if (!code) ::_exit(92);
        InjectAction a{ActionKind::Key};
        a.scan = code->scan;
        a.extended = code->extended;
        a.down = true;
        actions.push_back(a);
    }
    InjectAction button{ActionKind::Button};
    button.button = 0;
    button.down = true;
    actions.push_back(button);
    if (backend->send(actions) != actions.size()) ::_exit(93);
    crash::g_last_sharing_state = 3;
    end();
    ::_exit(0);
}

struct Case {
    const char* name;
    bool prepare_signal_path;
    std::function<void()> end;
    bool released;              // the keys and the button are up afterwards
    std::string log_contains;   // in the crash log line; empty: no crash log expected
};

TEST(HeldInputsAfterCrash, FaultHandlersReleaseWhatTheDyingProgramHeld) {
    testing::XSession session(false, false);
    RYN_REQUIRE_X(session.ok(), "Xvfb did not start");
    testing::XWitness witness(session.display());
    const std::string released_text = " · paylaşım açıktı, biri bağlıydı · basılı kalan 3 tuş/düğme bırakıldı";
    const std::vector<Case> cases = {
        {"abort", true, [] { std::abort(); }, true, "panik @ sinyal: SIGABRT" + released_text},
        {"write to a read-only page", true,
         [] {
             void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile int*>(page) = 1;
         },
         true, "panik @ sinyal: SIGSEGV" + released_text},
        {"uncaught exception in a thread", true,
         [] { std::thread([] { throw std::runtime_error("girdi bozuldu"); }).join(); }, true,
         "panik @ yakalanmamış istisna: girdi bozuldu" + released_text},
        // Without the prepared connection a signal cannot release anything and the table says
        // so; this also shows that the server itself leaves the presses down.
        {"abort with nothing prepared", false, [] { std::abort(); }, false,
         "panik @ sinyal: SIGABRT · paylaşım açıktı, biri bağlıydı\n"},
        {"plain exit without any release", true, [] { ::_exit(0); }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ryn::testing::TempDir home;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) hold_and_end(session.display(), home.path(), c.prepare_signal_path, c.end);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 90) << "the child could not hold its input";
        if (c.log_contains.empty()) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not fault";
            const std::string log = read_file(home.path() / "T-VANO" / "logs" / "cokme.log");
            EXPECT_NE(log.find(c.log_contains), std::string::npos) << log;
        }
        EXPECT_EQ(witness.key_down(kControlLeftKeycode), !c.released);
        EXPECT_EQ(witness.key_down(kKeyAKeycode), !c.released);
        EXPECT_EQ((witness.button_mask() & kButton1Mask) != 0, !c.released);

        // Put the server back for the next case: this process releases what the child left.
        auto backend = platform::input::make_xtest_input_backend(session.display());
        InjectAction up[3] = {InjectAction{ActionKind::Key}, InjectAction{ActionKind::Key}, InjectAction{ActionKind::Button}};
        up[0].scan = 0x1D;
        up[1].scan = 0x1E;
        backend->send(up);
        ASSERT_FALSE(witness.key_down(kControlLeftKeycode));
        ASSERT_FALSE(witness.key_down(kKeyAKeycode));
        ASSERT_EQ(witness.button_mask() & kButton1Mask, 0);
    }
}

}  // namespace
}  // namespace ryn::app::hosting
