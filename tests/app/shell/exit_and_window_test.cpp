#include <gtest/gtest.h>

#include <fstream>

#include "app/crash/fault_hook.hpp"
#include "app/crash/fault_state.hpp"
#include "logs/data_folder.hpp"
#include "app/shell/exit_sequence.hpp"
#include "app/shell/window_events.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/x11/fake_desktop_shell.hpp"

namespace {

using namespace ryn::app::audit;
using namespace ryn::app::crash;
using namespace ryn::app::settings;
using namespace ryn::app::shell;
using ryn::app::hosting::HostingControl;
using ryn::app::hosting::RunningSharing;
using namespace std::chrono_literals;

// A single list for the process, because fake_release is a plain function and has no object to
// write to. It is not cleared on its own, so a test that compares it has to clear it first.
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

std::uint32_t held_now = 0;
std::uint32_t fake_release() noexcept {
    calls().push_back("release_held_inputs");
    // Returns the number held and sets it to zero in one step, so a second release would find
    // nothing left.
    return std::exchange(held_now, 0);
}

// Hosting whose answers are set by the test through the public fields. With Take::Taken it hands
// out a set of callbacks that log their names and a real worker thread, so the exit sequence has
// something to stop and wait for.
class ScriptedHosting final : public HostingControl {
public:
    Take take = Take::None;
    bool running = false;
    bool session = false;
    // When false, the worker ignores the stop request and runs until worker_may_end is set.
    bool worker_obeys_stop = true;
    // Atomic, because the test thread writes these two flags while the worker thread polls them.
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> worker_may_end{false};

    bool running_or_starting() override { return running; }
    bool session_open() override { return session; }
    void cancel_pending_consent() override { calls().push_back("cancel_pending_consent"); }
    Take take_running_sharing(RunningSharing& out, std::function<void()>& release) override {
        calls().push_back("take");
        // For None and Busy the out parameters stay untouched, so the caller has no callbacks,
        // worker or lock release to work with.
        if (take != Take::Taken) return take;
        auto step = [](const char* name) { return [name] { calls().push_back(name); }; };
        out.stop_host = step("stop_host");
        out.cancel_tasks = step("cancel_tasks");
        out.send_event_stop = step("send_event_stop");
        out.request_host_stop = step("request_host_stop");
        // This callback and the worker below hold a bare pointer to this object, so the hosting
        // object must live until the worker has ended.
        out.request_input_stop = [this] {
            calls().push_back("request_input_stop");
            stop_requested = true;
        };
        out.input_worker.emplace([this] {
            // The worker only ends once asked, as a real input loop does.
            while (!(worker_obeys_stop ? stop_requested.load() : worker_may_end.load())) {
                std::this_thread::sleep_for(1ms);
            }
        });
        out.stop_capture = step("stop_capture");
        // Letting go of the lock is handed over as a function, so the caller decides when it
        // happens; the exit table expects it as the very last step.
        release = [] { calls().push_back("release_lock"); };
        return Take::Taken;
    }
    void stop_sharing_from_tray() override { calls().push_back("stop_from_tray"); }
    void start_sharing(std::function<void(std::optional<ryn::wire::CommandError>)> done) override { done(std::nullopt); }
};

class OpenViewer final : public ViewerConnectionSlot {
public:
    bool open = true;
    bool has_open_connection() override { return open; }
    void close_active_viewer() override { calls().push_back("close_active_viewer"); }
};

std::shared_ptr<AppState> make_state() {
    auto conn = open_memory_audit_db(true);
    auto audit = std::make_shared<AuditLog>(std::move(*conn), true);
    auto settings = std::make_shared<SettingsStore>(Settings{}, "/nonexistent", nullptr, false);
    return std::make_shared<AppState>("/nonexistent", ryn::identity::DeviceIdentity::generate(), audit, settings,
                                      std::vector<AppNotice>{}, std::nullopt);
}

// Flattens each row to tip/yon/detay, with an empty last part when detay is missing, so a whole
// log can be compared with a list of strings.
std::vector<std::string> audit_rows(AppState& s) {
    std::vector<std::string> out;
    auto rows = read_audit_tail(*s.audit, 50);
    for (const auto& r : *rows) out.push_back(r.tip + "/" + r.yon + "/" + r.detay.value_or(""));
    return out;
}

// One way for the program to end: what hosting answers, how many inputs are held, and the calls
// and audit rows that must follow, in order.
struct ExitCase {
    const char* name;
    HostingControl::Take take;
    std::uint32_t held;
    std::vector<std::string> expected_calls;
    std::vector<std::string> audit;
};

TEST(ExitSequence, Table) {
    // The releaser is a process-wide hook; it is set back to null at the end of the test.
    set_held_input_releaser(&fake_release);
    const std::vector<ExitCase> cases = {
        {"sharing off", HostingControl::Take::None, 0,
         {"close_active_viewer", "cancel_pending_consent", "take", "release_held_inputs"}, {}},
        {"sharing on",
         HostingControl::Take::Taken,
         3,
         {"close_active_viewer", "cancel_pending_consent", "take", "stop_host", "cancel_tasks", "send_event_stop",
          "request_host_stop", "request_input_stop", "release_held_inputs", "stop_capture", "release_lock"},
         {"host_durduruldu/host/uygulama kapatıldı"}},
        // Another task holds the hosting lock: sharing is left alone, held keys are still let go.
        {"hosting lock busy", HostingControl::Take::Busy, 2,
         {"close_active_viewer", "cancel_pending_consent", "take", "release_held_inputs"}, {}},
    };
    // Held inputs are released in all three cases, whether or not sharing could be taken. With
    // sharing on, this comes after the input worker was asked to stop, and capture and the lock
    // follow it.
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        calls().clear();
        held_now = c.held;
        auto state = make_state();
        auto hosting = std::make_shared<ScriptedHosting>();
        hosting->take = c.take;
        state->hosting = hosting;
        state->viewer = std::make_shared<OpenViewer>();
        const auto marker = *ryn::logs::current_data_dir() / kCrashMarkerFile;
        std::filesystem::create_directories(marker.parent_path());
        // The temporary stream closes at the end of the statement, so the marker is on disk before
        // on_exit runs. An orderly exit must remove it, or the next start would report a crash.
        std::ofstream(marker) << "1\t0\tx";
        on_exit(state.get(), ExitOptions{2000ms});
        EXPECT_TRUE(state->exiting.load());
        EXPECT_EQ(calls(), c.expected_calls);
        EXPECT_EQ(audit_rows(*state), c.audit);
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_EQ(held_now, 0u);
    }
    set_held_input_releaser(nullptr);
}

TEST(ExitSequence, WorkerThatDoesNotEndIsAbandonedAfterTheBound) {
    calls().clear();
    auto state = make_state();
    auto hosting = std::make_shared<ScriptedHosting>();
    hosting->take = HostingControl::Take::Taken;
    hosting->worker_obeys_stop = false;
    state->hosting = hosting;
    const auto started = std::chrono::steady_clock::now();
    // The worker ignores the stop, so on_exit can return only by giving up after 100 ms. The 5 s
    // checked below leave room for a slow machine and still catch an endless wait.
    on_exit(state.get(), ExitOptions{100ms});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The audit row is written even though the worker never ended in time.
    EXPECT_EQ(audit_rows(*state), std::vector<std::string>{"host_durduruldu/host/uygulama kapatıldı"});
    hosting->worker_may_end = true;  // let the abandoned thread finish before the test ends
    // The worker still reads flags of the hosting object, so it gets 50 ms to see the change and
    // leave its 1 ms polling loop before that object goes away.
    std::this_thread::sleep_for(50ms);
}

TEST(ExitSequence, NoStateTouchesNothing) {
    const auto marker = *ryn::logs::current_data_dir() / kCrashMarkerFile;
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker) << "1\t0\tx";
    // Without a state the exit does no clean-up at all: the marker stays, and the test removes it
    // itself so that it does not reach later ones.
    on_exit(nullptr);
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
}

TEST(WindowClose, Table) {
    using clock = std::chrono::steady_clock;
    // The steps are offsets from this one moment and are passed to handle_close_request, so a 6 s
    // gap costs no waiting.
    const auto t0 = clock::now();
    struct Step {
        clock::duration at;
        bool let_close;
        const char* reason;  // the question's reason, none: no question
    };
    struct Case {
        const char* name;
        bool sharing;
        bool host_session;
        bool tray;
        bool viewer;
        bool exiting;
        std::vector<Step> steps;
        bool hidden;
    };
    // The rows fix which condition wins. Exiting beats everything else; sharing with a tray hides
    // the window without a question, even with a viewer connected; otherwise an open session asks
    // first. The answer holds for 5 s: a second close at 4 s goes through, one at 6 s asks again.
    // With sessions in both directions the reason names both.
    const std::vector<Case> cases = {
        {"nothing running", false, false, true, false, false, {{0s, true, nullptr}}, false},
        {"sharing with tray hides", true, false, true, false, false, {{0s, false, nullptr}}, true},
        {"sharing with a viewer connected and a tray hides: the session goes on", true, true, true, false, false,
         {{0s, false, nullptr}}, true},
        {"sharing without tray closes", true, false, false, false, false, {{0s, true, nullptr}}, false},
        {"a viewer connected, no tray: asks, second close within 5 s closes", true, true, false, false, false,
         {{0s, false, "host_session"}, {4s, true, nullptr}}, false},
        {"a viewer connected, no tray: second close after 6 s asks again", true, true, false, false, false,
         {{0s, false, "host_session"}, {6s, false, "host_session"}}, false},
        {"viewer: asks, second close within 5 s closes", false, false, true, true, false,
         {{0s, false, "viewer_session"}, {4s, true, nullptr}}, false},
        {"viewer: second close after 6 s asks again", false, false, true, true, false,
         {{0s, false, "viewer_session"}, {6s, false, "viewer_session"}}, false},
        {"viewing another computer while one views this one", true, true, false, true, false,
         {{0s, false, "viewer_and_host_session"}}, false},
        {"exiting lets it close", true, true, true, true, true, {{0s, true, nullptr}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = make_state();
        auto hosting = std::make_shared<ScriptedHosting>();
        hosting->running = c.sharing;
        hosting->session = c.host_session;
        state->hosting = hosting;
        auto viewer = std::make_shared<OpenViewer>();
        viewer->open = c.viewer;
        state->viewer = viewer;
        state->exiting = c.exiting;
        ryn::testing::FakeDesktopShell shell;
        build_tray_icon(shell);
        // Set after the icon is built, so that the case alone decides whether a tray is there to
        // hide into.
        shell.tray_embedded = c.tray;
        for (const Step& s : c.steps) {
            // Events pile up in the shell over the steps of a case, so each step compares the
            // growth: one event for a question, none otherwise.
            const std::size_t events_before = shell.events.size();
            EXPECT_EQ(handle_close_request(state.get(), shell, t0 + s.at), s.let_close);
            EXPECT_EQ(shell.events.size() - events_before, s.reason ? 1u : 0u);
            if (s.reason) {
                EXPECT_EQ(shell.events.back(), (std::pair<std::string, std::string>{
                                                   "ryn://close-requested", std::string("{\"reason\":\"") + s.reason + "\"}"}));
            }
        }
        // Looked at after the last step only: a window that asked or was let close must still
        // count as visible here.
        EXPECT_EQ(!shell.visible, c.hidden);
    }
}

TEST(Tray, MenuItemsAndChoices) {
    auto state = make_state();
    auto hosting = std::make_shared<ScriptedHosting>();
    state->hosting = hosting;
    ryn::testing::FakeDesktopShell shell;
    build_tray_icon(shell);
    ASSERT_EQ(shell.tray_items.size(), 3u);
    EXPECT_EQ(shell.tray_tooltip, "T-VANO");
    // The ids are what on_tray_menu_event receives further down, so they must stay the same even
    // if the visible texts change.
    const std::pair<const char*, const char*> expected[] = {
        {"goster", "Pencereyi Göster"}, {"durdur", "Paylaşımı Durdur"}, {"cikis", "Çıkış"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(shell.tray_items[i].id, expected[i].first);
        EXPECT_EQ(shell.tray_items[i].text, expected[i].second);
    }
    // The window is hidden first, so that the check after "goster" proves the choice brought it
    // back.
    shell.visible = false;
    on_tray_menu_event(state.get(), shell, "goster");
    EXPECT_TRUE(shell.visible);
    calls().clear();
    on_tray_menu_event(state.get(), shell, "durdur");
    EXPECT_EQ(calls(), std::vector<std::string>{"stop_from_tray"});
    // An unknown id must be ignored and, above all, must not end the program.
    on_tray_menu_event(state.get(), shell, "bilinmeyen");
    EXPECT_FALSE(shell.quit_called);
    on_tray_menu_event(state.get(), shell, "cikis");
    // The exiting flag has to be set as well as the quit call made, since handle_close_request
    // lets the window close without a question only when it is set.
    EXPECT_TRUE(state->exiting.load());
    EXPECT_TRUE(shell.quit_called);
    EXPECT_EQ(shell.exit_code, 0);

    ryn::testing::FakeDesktopShell broken;
    broken.tray_fails = true;
    build_tray_icon(broken);  // logged, nothing thrown
    // A tray that could not be built must report itself as unavailable, because hiding the window
    // would then leave no way to bring it back.
    EXPECT_FALSE(broken.tray_available());
}

}  // namespace
