// The command table: every call of the golden file with its exact reply; synchronous commands
// answer before dispatch returns, asynchronous ones (argument errors included) from their task.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/audit/audit_log.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/commands/command_error_json.hpp"
#include "testing/run_coro.hpp"
#include "testing/scripted_host.hpp"

namespace ryn::app {
namespace {

const std::filesystem::path kGolden = std::filesystem::path(RYN_COMMANDS_GOLDEN_DIR) / "commands.txt";

identity::DeviceIdentity fixed_key() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return identity::DeviceIdentity::from_seed(seed);
}

std::shared_ptr<AppState> make_state() {
    auto conn = open_memory_audit_db(true);
    auto audit = std::make_shared<AuditLog>(std::move(*conn), true);
    Settings s;
    s.host_name = "masa";
    s.viewer_name = "izleyici";
    auto settings = std::make_shared<SettingsStore>(s, "/nonexistent", nullptr, false);
    return std::make_shared<AppState>("/nonexistent", fixed_key(), audit, settings, std::vector<AppNotice>{},
                                      std::nullopt);
}

std::string describe(const CommandOutcome& o) {
    if (auto* j = std::get_if<CommandJson>(&o)) return "json " + j->json;
    if (auto* e = std::get_if<protocol::CommandError>(&o)) return "error " + write_command_error_json(*e);
    if (auto* r = std::get_if<CommandRejection>(&o)) return "reject " + r->text;
    std::string hex = "bytes";
    for (auto b : std::get<CommandBytes>(o).bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, " %02x", b);
        hex += buf;
    }
    return hex;
}

struct Fixture {
    asio::io_context io;
    viewer::test::FakeViewerHost host{io.get_executor(), fixed_key()};
    std::shared_ptr<viewer::ViewerState> viewer = std::make_shared<viewer::ViewerState>(host);
    std::shared_ptr<AppState> state = make_state();
    int exits = 0;
    CommandDispatcher dispatcher{CommandServices{io.get_executor(), viewer, [this] { ++exits; }}};

    // Dispatches one call and runs the runtime until it is answered.
    std::string call(const std::string& name, std::string args, bool* answered_inline = nullptr) {
        std::optional<CommandOutcome> got;
        const bool handled = dispatcher.dispatch(state, name, std::move(args), [&](CommandOutcome o) { got = std::move(o); });
        if (!handled) return "not handled";
        if (answered_inline) *answered_inline = got.has_value();
        io.run();
        io.restart();
        if (!got) return "no answer";
        return describe(*got);
    }
    ~Fixture() {
        test::run_until_done(io, [](std::shared_ptr<viewer::ViewerState> v) -> asio::awaitable<bool> {
            co_await v->shutdown();
            co_return true;
        }(viewer));
    }
};

TEST(CommandDispatcher, GoldenCallsAndReplies) {
    std::ifstream in(kGolden);
    ASSERT_TRUE(in) << kGolden;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const bool update = std::getenv("RYN_UPDATE_GOLDEN") != nullptr;
    std::ostringstream rewritten;
    Fixture f;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("> ", 0) != 0) {
            if (line.rfind("< ", 0) != 0) rewritten << line << '\n';
            continue;
        }
        const auto space = line.find(' ', 2);
        const std::string name = line.substr(2, space - 2);
        const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
        bool inline_answer = false;
        const std::string actual = f.call(name, args, &inline_answer);
        const auto kind = command_kind(name);
        if (kind == CommandKind::sync) {
            EXPECT_TRUE(inline_answer) << name << " answered after dispatch returned";
        }
        if (kind == CommandKind::async) {
            EXPECT_FALSE(inline_answer) << name << " answered inside dispatch";
        }
        rewritten << line << '\n' << "< " << actual << '\n';
        const std::string expected =
            (i + 1 < lines.size() && lines[i + 1].rfind("< ", 0) == 0) ? lines[i + 1].substr(2) : "(missing)";
        if (!update) {
            EXPECT_EQ(actual, expected) << line;
        }
    }
    if (update) std::ofstream(kGolden) << rewritten.str();
}

TEST(CommandDispatcher, TableHoldsElevenSynchronousCommandsAmongThirtyFive) {
    const char* sync_names[] = {"app_exit",       "device_info",          "settings_get",       "known_hosts",
                                "internet_status", "consent_respond",     "viewer_cancel_connect", "viewer_status",
                                "viewer_disconnect", "viewer_cursor_state", "update_state"};
    for (const char* n : sync_names) EXPECT_EQ(command_kind(n), CommandKind::sync) << n;
    const char* async_names[] = {"app_status",   "support_info",      "monitors",         "local_addresses",
                                 "audit_tail",   "settings_set",      "device_rule_set",  "known_host_remove",
                                 "host_start",   "host_stop",         "host_status",      "host_disconnect_session",
                                 "viewer_connect", "viewer_poll_video", "viewer_request_keyframe",
                                 "send_input_batch", "ft_list",       "ft_download",      "ft_upload",
                                 "ft_cancel",    "ft_pick_files",     "update_check",     "update_notes",
                                 "update_install"};
    for (const char* n : async_names) EXPECT_EQ(command_kind(n), CommandKind::async) << n;
    EXPECT_EQ(command_kind("VIEWER_STATUS"), std::nullopt);
}

TEST(CommandDispatcher, MissingStateIsRejectedWithoutRunningTheBody) {
    Fixture f;
    std::optional<CommandOutcome> got;
    EXPECT_TRUE(f.dispatcher.dispatch(nullptr, "app_exit", "{}", [&](CommandOutcome o) { got = std::move(o); }));
    ASSERT_TRUE(got);
    EXPECT_EQ(describe(*got), "reject " + missing_state_text("app_exit"));
    EXPECT_EQ(f.exits, 0);
}

TEST(CommandDispatcher, AppExitMarksExitingAndAsksTheShellToExit) {
    Fixture f;
    EXPECT_EQ(f.call("app_exit", "{}"), "json null");
    EXPECT_TRUE(f.state->exiting.load());
    EXPECT_EQ(f.exits, 1);
}

}  // namespace
}  // namespace ryn::app
