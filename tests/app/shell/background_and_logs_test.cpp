/*
 * Checks two background paths of the program: caught faults that turn into an audit row and a
 * notice, and log hooks that end up in a text file. The first runs the watcher on an io_context in
 * its own thread, while the test waits for the notice. The second installs the log sinks, writes
 * through them and reads uygulama.log back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app/crash/fault_hook.hpp"
#include "logs/data_folder.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/shell/log_facade.hpp"
#include "base/log.hpp"
#include "testing/process/isolated_data_home.hpp"

namespace {

using namespace ryn::app::audit;
using namespace ryn::app::crash;
using namespace ryn::app::settings;
using namespace ryn::app::shell;
using namespace std::chrono_literals;

// The audit log lives in memory and the settings point at a folder that does not exist, so the
// tests that use this state need no data folder of their own for it.
std::shared_ptr<AppState> blank_state() {
    auto audit = std::make_shared<AuditLog>(std::move(*open_memory_audit_db(true)), true);
    auto settings = std::make_shared<SettingsStore>(Settings{}, "/nonexistent", nullptr, false);
    return std::make_shared<AppState>("/nonexistent", ryn::identity::DeviceIdentity::generate(), audit, settings,
                                      std::vector<AppNotice>{}, std::nullopt);
}

// Faults caught while the program runs become one audit row and one notice per look, with the
// latest fault's text; a quiet period adds nothing.
TEST(FaultWatcher, TurnsCaughtFaultsIntoRowAndNotice) {
    auto state = blank_state();
    asio::io_context io;
    // The callback runs on the runner thread while seen() reads from the test thread, so both take
    // this lock.
    std::mutex m;
    std::vector<std::string> notices;
    auto watcher = start_fault_watcher(
        io, state,
        [&](const std::string& kind, const std::string&) {
            std::lock_guard lock(m);
            notices.push_back(kind);
        },
        20ms);
    // Both faults come before the loop runs, so the first look surely sees them together however
    // the machine schedules this thread.
    run_guarded([] { throw std::runtime_error("ilk"); });
    run_guarded([] { throw std::runtime_error("son"); });
    std::thread runner([&] { io.run(); });
    auto seen = [&] {
        std::lock_guard lock(m);
        return notices.size();
    };
    // Waits at most 200 times 10 ms, about 2 s, for the first notice.
    for (int i = 0; i < 200 && seen() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Several 20 ms periods pass here without a new fault, so a repeated notice would be in the
    // list by now.
    std::this_thread::sleep_for(100ms);
    // Stop must come before join: the loop's run() returns only when the watcher leaves it no more
    // work. After the join the list can be read without the lock.
    watcher->stop();
    runner.join();
    EXPECT_EQ(notices, std::vector<std::string>{"uygulama_hatasi"});
    auto rows = read_audit_tail(*state->audit, 10);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].tip, "uygulama_hatasi");
    // Of the two faults the second one, "son", must be in the row.
    EXPECT_NE((*rows)[0].detay->find(": son"), std::string::npos) << *(*rows)[0].detay;
}

TEST(LogFacade, ComponentHooksReachTheTextLog) {
    install_program_log_sinks();
    ryn::base::log_event(ryn::base::LogLevel::warn, "ryn_capture::pipeline", "yakalama uyarısı");
    ryn::base::log_event(ryn::base::LogLevel::info, "ryn_capture::pipeline", "sessiz bilgi");
    ryn::base::log_telemetry("oturum özeti");
    ryn::base::log_network_line("bağlantı sunucusuna ulaşıldı");
    ryn::base::log_network_line("aktarıcı hazır");
    std::ifstream in(*ryn::logs::current_logs_dir() / "uygulama.log");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    EXPECT_NE(log.find("] WARN ryn_capture::pipeline: yakalama uyarısı\n"), std::string::npos) << log;
    // An info line from a component is dropped, although the telemetry summary below is written at
    // INFO.
    EXPECT_EQ(log.find("sessiz bilgi"), std::string::npos);
    EXPECT_NE(log.find("] INFO ryn_telemetry: oturum özeti\n"), std::string::npos);
    EXPECT_NE(log.find("] internet: bağlantı sunucusuna ulaşıldı\n"), std::string::npos);
    EXPECT_NE(log.find("] internet: aktarıcı hazır\n"), std::string::npos);
    // The sinks belong to the whole process; empty ones keep later tests from writing to this log.
    ryn::base::install_log_sinks({});
}

}  // namespace
