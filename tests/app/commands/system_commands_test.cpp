// The commands whose answers depend on the machine (monitors, addresses, support information,
// application status) by their shapes and key orders; the restart rule of saved settings; the
// internal error of a blocking job that fails.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "rendezvous/config.hpp"
#include "testing/fake_key_store.hpp"
#include "app/audit/audit_log.hpp"
#include "platform/protect/protect.hpp"
#include "app/commands/command_call.hpp"
#include "logs/data_folder.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace ryn::app::commands {
namespace {

using nlohmann::ordered_json;

// Builds an application state on an audit database in memory, marked as volatile, with two notices
// in a fixed order. The status test expects exactly these values back.
std::shared_ptr<shell::AppState> state_with_notices(const std::filesystem::path& dir) {
    auto conn = audit::open_memory_audit_db(true);
    auto audit = std::make_shared<audit::AuditLog>(std::move(*conn), true);
    settings::Settings s;
    s.host_name = "masa";
    s.viewer_name = "izleyici";
    auto settings = std::make_shared<settings::SettingsStore>(s, dir, ryn::testing::fake_protector(), false);
    // A fixed seed gives the same device identity on every run.
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 9;
    return std::make_shared<shell::AppState>(dir, identity::DeviceIdentity::from_seed(seed), audit, settings,
                                      std::vector<shell::AppNotice>{{"crashed", "önceki çalışma"}, {"audit_volatile", "bellek"}},
                                      std::nullopt);
}

// Sets only the executor and leaves the other services at their defaults, which is enough for the
// commands called here.
CommandServices runtime_only(asio::io_context& io) {
    CommandServices s;
    s.runtime = io.get_executor();
    return s;
}

// The order of members matters: the state is built from the folder and the dispatcher from the
// loop, so both must be declared after what they use.
struct RuntimeFixture {
    asio::io_context io;
    testing::TempDir dir;
    std::shared_ptr<shell::AppState> state = state_with_notices(dir.path());
    CommandDispatcher dispatcher{runtime_only(io)};

    // Dispatches one command, runs the loop until it is out of work and returns the parsed answer.
    // The handler writes to a local variable, which is sound because the loop has finished before
    // the function returns.
    ordered_json call(const std::string& name, std::string args = "{}") {
        std::optional<shell::CommandOutcome> got;
        dispatcher.dispatch(state, name, std::move(args), [&](shell::CommandOutcome o) { got = std::move(o); });
        io.run();
        // A loop that has run out of work stays stopped, and without the restart the next call's
        // run() would return at once with no answer.
        io.restart();
        // An error or a missing answer becomes a plain JSON string, which then fails the callers'
        // checks for an object or array and is printed there.
        if (!got || !std::holds_alternative<shell::CommandJson>(*got)) return "not json";
        return ordered_json::parse(std::get<shell::CommandJson>(*got).json);
    }
};

// Returns the keys in the order they were written, because ordered_json keeps it. The default json
// type would sort them and hide a change of order.
std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(SystemCommands, AppStatusCopiesNoticesInOrderAndReportsCaptureAndAudit) {
    RuntimeFixture f;
    auto a = f.call("app_status");
    ASSERT_TRUE(a.is_object()) << a;
    EXPECT_EQ(keys(a), (std::vector<std::string>{"version", "notices", "capture_supported", "capture_message",
                                                 "audit_volatile", "audit_write_failures", "audit_failing"}));
    EXPECT_EQ(a["version"], "1.4.0");
    EXPECT_EQ(a["notices"].dump(), R"([{"kind":"crashed","message":"önceki çalışma"},{"kind":"audit_volatile","message":"bellek"}])");
    // The message is null exactly when capturing is supported, so the check holds on machines with
    // and without it.
    EXPECT_EQ(a["capture_message"].is_null(), a["capture_supported"].get<bool>());
    EXPECT_EQ(a["audit_volatile"], true);
    EXPECT_EQ(a["audit_write_failures"], 0);
    EXPECT_EQ(a["audit_failing"], false);
    EXPECT_EQ(f.call("app_status"), a);  // reading twice changes nothing
}

TEST(SystemCommands, SupportInfoHasItsKeysAndNoEncoderWithoutSharing) {
    RuntimeFixture f;
    auto s = f.call("support_info");
    ASSERT_TRUE(s.is_object()) << s;
    EXPECT_EQ(keys(s), (std::vector<std::string>{"app_version", "windows", "gpus", "local_encoder", "local_encoder_hardware"}));
    EXPECT_EQ(s["app_version"], "1.4.0");
    EXPECT_FALSE(s["windows"].get<std::string>().empty());
    // The real values differ from machine to machine, so only their bounds are checked.
    EXPECT_LE(s["windows"].get<std::string>().size(), 400u);
    EXPECT_TRUE(s["gpus"].is_array());
    EXPECT_LE(s["gpus"].size(), 4u);
    // Nothing is being shared in this fixture, so both encoder fields are null, but their keys are
    // still present.
    EXPECT_TRUE(s["local_encoder"].is_null());
    EXPECT_TRUE(s["local_encoder_hardware"].is_null());
}

TEST(SystemCommands, MonitorsAndAddressesAreArraysOfTheirRecords) {
    RuntimeFixture f;
    auto m = f.call("monitors");
    ASSERT_TRUE(m.is_array()) << m;
    // A machine without monitors gives an empty array, which passes. Otherwise each index must
    // equal its place in the list.
    for (std::size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(keys(m[i]), (std::vector<std::string>{"index", "device", "x", "y", "width", "height", "primary"}));
        EXPECT_EQ(m[i]["index"], i);
    }
    auto a = f.call("local_addresses");
    ASSERT_TRUE(a.is_array()) << a;
    std::string previous;
    for (const auto& e : a) {
        EXPECT_EQ(keys(e), (std::vector<std::string>{"ip", "name"}));
        const std::string ip = e["ip"];
        // Loopback and link-local addresses must be left out, as another computer could not use
        // them to get here.
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
        EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
        EXPECT_LT(previous, ip);
        previous = ip;
    }
}

TEST(SystemCommands, AuditTailAnswersTheNewestRowsFirstWithTheirKeys) {
    RuntimeFixture f;
    // The fields left empty in this row must come back as JSON null, not as empty strings or
    // missing keys.
    audit::audit_insert(*f.state->audit, audit::AuditRowInput{"ilk", "uygulama", std::nullopt, std::nullopt, std::nullopt});
    audit::audit_insert(*f.state->audit, audit::AuditRowInput{"ikinci", "host", "123456789", "AB", "ayrıntı"});
    // A null count stands for the default, which is large enough for both rows.
    auto rows = f.call("audit_tail", R"({"n":null})");
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(keys(rows[0]), (std::vector<std::string>{"id", "zaman", "tip", "yon", "karsi", "parmak_izi", "detay"}));
    EXPECT_EQ(rows[0]["tip"], "ikinci");
    EXPECT_EQ(rows[1]["karsi"], nullptr);
    EXPECT_EQ(f.call("audit_tail", R"({"n":0})").size(), 1u);  // 0 means 1
}

TEST(BlockingJobs, AFailedJobAnswersTheInternalErrorAndLogsIt) {
    asio::io_context io;
    auto services = std::make_shared<CommandServices>(runtime_only(io));
    // The state pointer is null, since the failing job never touches the application state.
    Call c{nullptr, services, "deneme", nlohmann::json::object(), std::nullopt};
    // The call is passed as a parameter and so copied into the coroutine's frame. The lambda
    // itself captures nothing, so its temporary object may go.
    auto r = ryn::testing::run_until_done(io, [](Call c) -> asio::awaitable<base::Result<int, wire::CommandError>> {
        std::function<int()> work = []() -> int { throw std::runtime_error("disk patladı"); };
        auto task = run_blocking<int>(c, std::move(work));
        co_return co_await std::move(task);
    }(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (wire::CommandError{"internal", kInternalMessage}));
    auto logs = logs::current_logs_dir();
    ASSERT_TRUE(logs);
    std::ifstream in(*logs / "uygulama.log");
    std::stringstream ss;
    ss << in.rdbuf();
    // Searches for the end of the line's time stamp, the text and the newline, because the time
    // varies and the file may hold other lines.
    EXPECT_NE(ss.str().find(" UTC] iç hata: disk patladı\n"), std::string::npos) << ss.str();
}

}  // namespace
}  // namespace ryn::app::commands
