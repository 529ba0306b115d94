// The command table: every call of the golden file with its exact reply; synchronous commands
// answer before dispatch returns, asynchronous ones (argument errors included) from their task.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/fake_key_store.hpp"
#include "app/audit/audit_log.hpp"
#include "platform/protect/protect.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/commands/command_error_json.hpp"
#include "app/hosting/hosting_control.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "viewer/session/session.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::app::commands {
namespace {

// Read by the golden test and overwritten in place when that test runs in update mode.
const std::filesystem::path kGolden = std::filesystem::path(RYN_COMMANDS_GOLDEN_DIR) / "commands.txt";

// The seed bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none wraps. The same identity in each run
// keeps replies that depend on the key comparable with stored text.
identity::DeviceIdentity fixed_key() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return identity::DeviceIdentity::from_seed(seed);
}

// Builds the application state on an in-memory audit log and a fake protector, with fixed host and
// viewer names so that replies do not depend on the machine.
std::shared_ptr<shell::AppState> make_state(const std::filesystem::path& data_dir = "/nonexistent") {
    auto conn = audit::open_memory_audit_db(true);
    auto audit = std::make_shared<audit::AuditLog>(std::move(*conn), true);
    settings::Settings s;
    s.host_name = "masa";
    s.viewer_name = "izleyici";
    auto settings = std::make_shared<settings::SettingsStore>(s, data_dir, ryn::testing::fake_protector(), false);
    return std::make_shared<shell::AppState>(data_dir, fixed_key(), audit, settings, std::vector<shell::AppNotice>{}, std::nullopt);
}

// Hosting control as the commands see it: a share that runs after a start, its calls recorded.
class FakeSharing final : public hosting::HostingControl {
public:
    bool running_or_starting() override { return running; }
    void cancel_pending_consent() override {}
    Take take_running_sharing(hosting::RunningSharing&, std::function<void()>&) override { return Take::None; }
    void stop_sharing_from_tray() override {}
    void start_sharing(std::function<void(std::optional<wire::CommandError>)>) override {}

    bool installed() override { return true; }
    asio::awaitable<base::Result<hosting::HostState, wire::CommandError>> start() override {
        // Recorded before the failure branch, so a start that fails appears in the calls as well.
        calls.push_back("start");
        if (fail_start) co_return base::Err{wire::CommandError{"bind", "Paylaşım açılamadı."}};
        // Must be set before host_state() is called, since the address and port are filled in just
        // for a running share.
        running = true;
        co_return host_state();
    }
    asio::awaitable<void> stop_sharing(std::optional<std::string>) override {
        calls.push_back("stop");
        running = false;
        co_return;
    }
    hosting::HostState host_state() override {
        hosting::HostState h;
        h.running = running;
        if (running) {
            h.addr = "0.0.0.0:47624";
            h.port = 47624;
        }
        h.internet = rendezvous::build_internet_state({rendezvous::RendezvousSetting::Kind::Off, std::nullopt}, running, std::nullopt);
        return h;
    }
    asio::awaitable<bool> disconnect_session(std::optional<std::uint64_t> id) override {
        calls.push_back("disconnect " + (id ? std::to_string(*id) : std::string("null")));
        // The known session is 4294967303, that is 2^32 + 7. An identifier cut to 32 bits would
        // arrive as 7 and not match. A null identifier matches whenever the share runs.
        co_return running && (!id || *id == (std::uint64_t{1} << 32 | 7));
    }
    bool consent_respond(std::uint64_t id, bool approve) override {
        calls.push_back("consent " + std::to_string(id) + (approve ? " approve" : " deny"));
        // The one known request is 2^32 + 3 = 4294967299. The result says whether the request was
        // known, not whether it was approved.
        return id == (std::uint64_t{1} << 32 | 3);
    }
    asio::awaitable<void> apply_settings() override {
        calls.push_back("apply");
        co_return;
    }
    asio::awaitable<hosting::SharingRestart> restart_if_running() override {
        calls.push_back("restart");
        // Reports whether the share was running and leaves that state as it is.
        co_return hosting::SharingRestart{running, std::nullopt};
    }
    void publish_host_state() override { calls.push_back("publish"); }

    // Carries over from one command to the next within a fixture, so a start affects the replies
    // that follow it until a stop.
    bool running = false;
    bool fail_start = false;
    std::vector<std::string> calls;
};

// The state and the caller share the object: commands reach it through state.hosting, and the test
// uses the returned pointer to set its state and read its calls.
std::shared_ptr<FakeSharing> install_fake_sharing(shell::AppState& state) {
    auto sharing = std::make_shared<FakeSharing>();
    state.hosting = sharing;
    return sharing;
}

// Turns an outcome into one line whose first word names its kind, the form the golden file stores
// after "< ". The bytes 0x01 0xff become "bytes 01 ff".
std::string describe(const shell::CommandOutcome& o) {
    if (auto* j = std::get_if<shell::CommandJson>(&o)) return "json " + j->json;
    if (auto* e = std::get_if<wire::CommandError>(&o)) return "error " + write_command_error_json(*e);
    if (auto* r = std::get_if<shell::CommandRejection>(&o)) return "reject " + r->text;
    std::string hex = "bytes";
    for (auto b : std::get<shell::CommandBytes>(o).bytes) {
        // Room for a space, two hex digits and the terminating zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, " %02x", b);
        hex += buf;
    }
    return hex;
}

// The order of the members matters. The host takes its executor from io, the state needs the
// directory, and the dispatcher comes last because services() reads the members above it.
// Destruction runs the other way round, so the dispatcher goes first.
struct DispatcherFixture {
    asio::io_context io;
    testing::TempDir dir;
    ryn::testing::FakeViewerHost host{io.get_executor(), fixed_key()};
    std::shared_ptr<viewer::ViewerState> viewer = std::make_shared<viewer::ViewerState>(host);
    std::shared_ptr<shell::AppState> state = make_state(dir.path());
    std::shared_ptr<FakeSharing> sharing = install_fake_sharing(*state);
    int exits = 0;
    std::vector<std::string> events;
    CommandDispatcher dispatcher{services()};

    CommandServices services() {
        CommandServices s;
        s.runtime = io.get_executor();
        s.viewer = viewer;
        // This callback and the next one hold the fixture's address, so the fixture must stay
        // where it was built.
        s.request_exit = [this] { ++exits; };
        s.emit = [this](std::string_view name, std::string payload) { events.push_back(std::string(name) + " " + payload); };
        // Shares ownership with an empty pointer, so it refers to the host's settings store
        // without owning it. That works because the host is declared before the dispatcher and
        // outlives it.
        s.known_hosts = std::shared_ptr<identity::SettingsAccess>(std::shared_ptr<void>(), &host.settings_store);
        return s;
    }

    // Dispatches one call and runs the runtime until it is answered.
    std::string call(const std::string& name, std::string args, bool* answered_inline = nullptr) {
        std::optional<shell::CommandOutcome> got;
        const bool handled = dispatcher.dispatch(state, name, std::move(args), [&](shell::CommandOutcome o) { got = std::move(o); });
        // Returns before the runtime is run, and leaves answered_inline untouched.
        if (!handled) return "not handled";
        // Has to be read before io.run(): an answer present at this point was given inside
        // dispatch, a later one came from a task.
        if (answered_inline) *answered_inline = got.has_value();
        io.run();
        // run() leaves the context stopped once its work is done. Without the restart the next
        // call's run() would return at once and its task would not be executed.
        io.restart();
        if (!got) return "no answer";
        return describe(*got);
    }
    // Runs the viewer's shutdown to its end while the members are still alive. The viewer is
    // passed as an argument, which the coroutine keeps in its own frame; a capture would live in
    // the temporary lambda instead.
    ~DispatcherFixture() {
        ryn::testing::run_until_done(io, [](std::shared_ptr<viewer::ViewerState> v) -> asio::awaitable<bool> {
            co_await v->shutdown();
            co_return true;
        }(viewer));
    }
};

// A save through the settings command: the audit rows after it, the access-code limiter renewed
// only when the code changed, and the new view announced once and answered.
TEST(SettingsSet, SaveAuditsRenewsLimiterAndTellsThePage) {
    DispatcherFixture f;
    {
        std::lock_guard lock(f.state->settings->mutex());
        // Gives the save a pending review to clear, which is what produces the second audit row.
        // The block ends the lock before the command runs.
        f.state->settings->settings().needs_review = true;
    }
    const auto limiter_before = f.state->current_limiter();
    const std::string reply = f.call("settings_set", R"({"payload":{"internet_enabled":false},"newPin":"246810"})");
    ASSERT_EQ(reply.rfind("json ", 0), 0u) << reply;
    EXPECT_NE(f.state->current_limiter(), limiter_before);
    const std::string changed = "ryn://settings-changed ";
    ASSERT_EQ(f.events.size(), 1u);
    ASSERT_EQ(f.events[0].rfind(changed, 0), 0u) << f.events[0];
    const std::string view = f.events[0].substr(changed.size());
    // The expected reply is built from the event's own payload, so the view sent to the page and
    // the one in the answer must agree byte for byte.
    EXPECT_EQ(reply, "json {\"settings\":" + view + ",\"host_restarted\":false,\"warning\":null}");
    EXPECT_NE(view.find("\"pin_enabled\":true"), std::string::npos);
    EXPECT_NE(view.find("\"needs_review\":false"), std::string::npos);

    auto rows = audit::read_audit_tail(*f.state->audit, 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // The tail is newest first, so index 1 is the change and index 0 the approval that was written
    // after it. The detail says that a code was set without giving its digits.
    EXPECT_EQ((*rows)[1].tip, "ayarlar_degisti");
    EXPECT_EQ((*rows)[1].detay,
              std::optional<std::string>("erişim kodu belirlendi · internet üzerinden bağlantı kapatıldı"));
    EXPECT_EQ((*rows)[0].tip, "ayarlar_onaylandi");

    // A save that leaves the code alone keeps the limiter.
    const auto limiter_after = f.state->current_limiter();
    ASSERT_EQ(f.call("settings_set", R"({"payload":{}})").rfind("json ", 0), 0u);
    EXPECT_EQ(f.state->current_limiter(), limiter_after);
}

// The record of a change says what changed, whether the settings page or the start of sharing
// with another port made it.
TEST(SettingsSet, FileSharingAndPortChangesSayWhatChanged) {
    DispatcherFixture f;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(f.state->settings->mutex());
        port = f.state->settings->settings().port;
    }
    // Any port other than the current one will do: 50123, or 50124 if the settings already hold
    // 50123.
    const std::string other = std::to_string(port == 50123 ? 50124 : 50123);
    // The cases build on each other and must keep their order. The first turns file sharing on,
    // the second moves the port, and the third undoes both in one save, which must give a single
    // row with the two texts joined.
    struct Case {
        const char* command;
        std::string args;
        std::string detail;
    } cases[] = {
        {"settings_set", R"({"payload":{"file_sharing":true}})", "dosya paylaşımı açıldı"},
        {"host_start", R"({"port":)" + other + "}", "bağlantı noktası " + other + " olarak değiştirildi"},
        {"settings_set", R"({"payload":{"file_sharing":false,"port":)" + std::to_string(port) + "}}",
         "dosya paylaşımı kapatıldı · bağlantı noktası " + std::to_string(port) + " olarak değiştirildi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        f.call(c.command, c.args);
        // Reading a single row requires the change to be the newest entry after each command,
        // host_start included.
        auto rows = audit::read_audit_tail(*f.state->audit, 1);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].tip, "ayarlar_degisti");
        EXPECT_EQ((*rows)[0].detay, std::optional<std::string>(c.detail));
    }
}

TEST(CommandDispatcher, GoldenCallsAndReplies) {
    std::ifstream in(kGolden);
    ASSERT_TRUE(in) << kGolden;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Any value of the variable counts, even an empty one. Update mode skips the comparisons with
    // the file and writes the actual replies over it at the end.
    const bool update = std::getenv("RYN_UPDATE_GOLDEN") != nullptr;
    std::ostringstream rewritten;
    // One fixture serves the whole file, so settings and the sharing state left by one call shape
    // later replies. Moving a call within the golden file can change what follows.
    DispatcherFixture f;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("> ", 0) != 0) {
            // Notes and blank lines are copied through. Old replies, events and hosting calls are
            // dropped, because fresh ones are written after each call.
            if (line.rfind("< ", 0) != 0 && line.rfind("= ", 0) != 0 && line.rfind("~ ", 0) != 0) rewritten << line << '\n';
            continue;
        }
        // A directive, not a command: it makes the share count as running without recording a
        // start, and it has no reply line.
        if (line == "> !sharing-running") {
            f.sharing->running = true;
            rewritten << line << '\n';
            continue;
        }
        // The search starts behind "> ". In "> app_exit {}" the space is at 10, so the name is the
        // 8 characters from index 2. With no space the name takes the rest of the line and the
        // arguments stay empty.
        const auto space = line.find(' ', 2);
        const std::string name = line.substr(2, space - 2);
        const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
        bool inline_answer = false;
        const std::string actual = f.call(name, args, &inline_answer);
        // An unknown name has no kind, so neither check on timing applies and its reply is "not
        // handled".
        const auto kind = command_kind(name);
        if (kind == CommandKind::sync) {
            EXPECT_TRUE(inline_answer) << name << " answered after dispatch returned";
        }
        if (kind == CommandKind::async) {
            EXPECT_FALSE(inline_answer) << name << " answered inside dispatch";
        }
        rewritten << line << '\n' << "< " << actual << '\n';
        // The reply must be on the line directly below the call; otherwise the comparison is made
        // with "(missing)".
        const std::string expected =
            (i + 1 < lines.size() && lines[i + 1].rfind("< ", 0) == 0) ? lines[i + 1].substr(2) : "(missing)";
        // The events the call sent ("= name payload") and the hosting calls it made ("~ call").
        std::vector<std::string> expected_events, expected_calls;
        // Starts behind the reply and stops at the next line that begins with "> ", directives
        // included, so each call is matched with its own events and hosting calls.
        for (std::size_t k = i + 2; k < lines.size() && lines[k].rfind("> ", 0) != 0; ++k) {
            if (lines[k].rfind("= ", 0) == 0) expected_events.push_back(lines[k].substr(2));
            if (lines[k].rfind("~ ", 0) == 0) expected_calls.push_back(lines[k].substr(2));
        }
        for (const auto& e : f.events) rewritten << "= " << e << '\n';
        for (const auto& h : f.sharing->calls) rewritten << "~ " << h << '\n';
        if (!update) {
            EXPECT_EQ(actual, expected) << line;
            EXPECT_EQ(f.events, expected_events) << line;
            EXPECT_EQ(f.sharing->calls, expected_calls) << line;
        }
        // Both records are emptied so that the next call is compared with nothing but what it
        // caused itself.
        f.events.clear();
        f.sharing->calls.clear();
    }
    if (update) std::ofstream(kGolden) << rewritten.str();
}

TEST(CommandDispatcher, TableHoldsElevenSynchronousCommandsAmongThirtyFive) {
    const char* sync_names[] = {"app_exit",       "device_info",          "settings_get",       "known_hosts",
                                "internet_status", "consent_respond",     "viewer_cancel_connect", "viewer_status",
                                "viewer_disconnect", "viewer_cursor_state", "update_state"};
    // The lookup goes by name: 11 synchronous names here and 24 asynchronous ones below make the
    // 35. A new command is covered once it is added to one of the lists.
    for (const char* n : sync_names) EXPECT_EQ(command_kind(n), CommandKind::sync) << n;
    const char* async_names[] = {"app_status",   "support_info",      "monitors",         "local_addresses",
                                 "audit_tail",   "settings_set",      "device_rule_set",  "known_host_remove",
                                 "host_start",   "host_stop",         "host_status",      "host_disconnect_session",
                                 "viewer_connect", "viewer_poll_video", "viewer_request_keyframe",
                                 "send_input_batch", "ft_list",       "ft_download",      "ft_upload",
                                 "ft_cancel",    "ft_pick_files",     "update_check",     "update_notes",
                                 "update_install"};
    for (const char* n : async_names) EXPECT_EQ(command_kind(n), CommandKind::async) << n;
    // Names are matched with their case, and an unknown name yields no kind.
    EXPECT_EQ(command_kind("VIEWER_STATUS"), std::nullopt);
}

TEST(CommandDispatcher, MissingStateIsRejectedWithoutRunningTheBody) {
    DispatcherFixture f;
    std::optional<shell::CommandOutcome> got;
    // The runtime is not run here, so the rejection has to arrive inside dispatch. The call still
    // counts as handled because the command exists.
    EXPECT_TRUE(f.dispatcher.dispatch(nullptr, "app_exit", "{}", [&](shell::CommandOutcome o) { got = std::move(o); }));
    ASSERT_TRUE(got);
    EXPECT_EQ(describe(*got), "reject " + missing_state_text("app_exit"));
    // The exit counter proves that the body did not run.
    EXPECT_EQ(f.exits, 0);
}

TEST(CommandDispatcher, AppExitMarksExitingAndAsksTheShellToExit) {
    DispatcherFixture f;
    EXPECT_EQ(f.call("app_exit", "{}"), "json null");
    EXPECT_TRUE(f.state->exiting.load());
    // The exit callback just counts here, so the test process goes on and can see that it was
    // asked exactly once.
    EXPECT_EQ(f.exits, 1);
}

TEST(CommandDispatcher, CursorStateOfTheOpenSessionCarriesItsLatestPosition) {
    DispatcherFixture f;
    auto [state_tx, state_rx] = base::make_watch<viewer::session::ViewerSessionState>({viewer::session::ViewerSessionState::Kind::open, "ofis"});
    auto [cursor_tx, cursor_rx] = base::make_watch<std::optional<viewer::session::CursorPosition>>(std::nullopt);
    // Built from two bare receivers with no connection behind it, which lets the test feed
    // positions through cursor_tx.
    auto session = std::make_shared<viewer::session::ViewerSession>(std::move(cursor_rx), std::move(state_rx));
    auto shapes = std::make_shared<viewer::CursorShapeCache>();
    // The 4 is the session identifier that the calls below have to name.
    f.viewer->publish(viewer::ViewerConnection{{}, session, shapes, 4});

    // Before the first position: no position yet.
    EXPECT_EQ(f.call("viewer_cursor_state", R"({"sessionId":4})"), R"(json {"shapes":[],"pos":null})");
    cursor_tx.send(viewer::session::CursorPosition{0.25f, 0.5f, true, 3});
    // Both positions are sent before the next call, and a watch keeps just the latest, so the
    // first is not seen. The values 0.75 and 0.125 are exact in binary and print without rounding.
    cursor_tx.send(viewer::session::CursorPosition{0.75f, 0.125f, false, 3});
    EXPECT_EQ(f.call("viewer_cursor_state", R"({"sessionId":4})"),
              R"(json {"shapes":[],"pos":{"session_id":4,"x":0.75,"y":0.125,"visible":false,"shape":3}})");
    // Another session's identifier: nothing, even with this one open.
    EXPECT_EQ(f.call("viewer_cursor_state", R"({"sessionId":3})"), "json null");
    // Returns true because a session was open. Afterwards even the right identifier gets null.
    EXPECT_TRUE(viewer::close_active_viewer(*f.viewer));
    EXPECT_EQ(f.call("viewer_cursor_state", R"({"sessionId":4})"), "json null");
}

}  // namespace
}  // namespace ryn::app::commands
