/*
 * Makes child processes fault for real and checks from the parent what they leave on disk: lines
 * in logs/cokme.log and a marker with time, sharing state and message. A child that survives its
 * faults checks its own counters and reports through its exit code, since a failed gtest check
 * there would not reach the parent. The parent reads the files only after the child has ended.
 * Marker parsing is tested apart, on plain strings and without a child.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/crash/crash_report.hpp"
#include "app/crash/fault_hook.hpp"
#include "app/crash/fault_state.hpp"
#include "logs/data_folder.hpp"
#include "base/task_group.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::crash;
using ryn::base::report_task_faults;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log or marker shows up as a
// failed match in the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `fault` in a child whose data folder is `dir` (through XDG_DATA_HOME), with the fault
// handlers installed; returns the child's wait status.
int run_child(const fs::path& home, std::uint8_t sharing_state, const std::function<void()>& fault) {
    // Forking keeps the changed environment, the handlers and the fault itself out of the test
    // process.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        g_last_sharing_state = sharing_state;
        install_fault_handlers();
        // If the fault returns, the child leaves with 0 through _exit, without running the
        // parent's exit handlers. Callers take that 0 as "nothing went wrong".
        fault();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, so callers must check WIFEXITED before they read an exit code
    // from it.
    return status;
}

struct Case {
    const char* name;
    // In the log line, state 1 adds nothing, 2 adds that sharing was on, and 3 adds that someone
    // was connected as well.
    std::uint8_t state;
    std::function<void()> fault;
    std::string log_pattern;     // regex of the text after the time prefix
    std::string marker_message;  // third field of the marker
};

TEST(Crash, RealFaultsLeaveLogLineAndMarker) {
    const std::vector<Case> cases = {
        {"null pointer write", 3,
         [] {
             // A write to a read-only page: a real fault the sanitizers do not intercept first.
             void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile int*>(page) = 1;
         },
         "v1\\.4\\.0 panik @ sinyal: SIGSEGV · paylaşım açıktı, biri bağlıydı", "sinyal: SIGSEGV"},
        {"uncaught exception in a thread", 2,
         [] {
             // Nothing catches this in the thread, so the process terminates. The tab and the
             // newline in the text stay in the log but become spaces in the marker, where a tab
             // separates fields.
             std::thread([] { throw std::runtime_error("beklenmedik\tdurum\nx"); }).join();
         },
         "v1\\.4\\.0 panik @ yakalanmamış istisna: beklenmedik\tdurum\nx · paylaşım açıktı",
         "yakalanmamış istisna: beklenmedik durum x"},
        {"abort", 1, [] { std::abort(); }, "v1\\.4\\.0 panik @ sinyal: SIGABRT", "sinyal: SIGABRT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ryn::testing::TempDir home;
        const int status = run_child(home.path(), c.state, c.fault);
        // Death by a signal and a non-zero exit both count as a fault. Only a clean exit with 0
        // fails.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const fs::path data = home.path() / "T-VANO";
        const std::string log = read_file(data / "logs" / "cokme.log");
        // regex_match must cover the whole file, so this also proves that the fault left one entry
        // and nothing after it.
        std::regex line("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} UTC\\] " + c.log_pattern + "\n$");
        EXPECT_TRUE(std::regex_match(log, line)) << log;

        const std::string marker = read_file(data / kCrashMarkerFile);
        // The marker is three fields parted by tabs with no newline at the end, such as digits, 3,
        // "sinyal: SIGSEGV".
        std::regex shape("^\\d+\t" + std::to_string(c.state) + "\t(.*)$");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(marker, m, shape)) << marker;
        EXPECT_EQ(m[1], c.marker_message);

        // The next start reports it once and removes the marker.
        auto report = take_crash_report(data);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->state, c.state);
        EXPECT_EQ(report->message, c.marker_message);
        EXPECT_FALSE(fs::exists(data / kCrashMarkerFile));
        EXPECT_FALSE(take_crash_report(data));
    }
}

// Guarded faults are caught, so the child goes on and can compare the counter and the last text
// after each one.
TEST(Crash, GuardedFaultKeepsFirstMarkerAndCounts) {
    ryn::testing::TempDir home;
    const int status = run_child(home.path(), 0, [] {
        const std::uint32_t before = g_panic_count.load();
        run_guarded([] { throw std::runtime_error(std::string(1000, 'a')); });
        // The thrown text has 1000 characters, but the text kept in memory is cut to 300. The log
        // is checked below for all 1000.
        if (last_panic_text().text.size() != 300) ::_exit(11);
        // An int carries no message to read, so this fault is reported under a fixed text.
        run_guarded([] { throw 42; });
        if (g_panic_count.load() != before + 2) ::_exit(10);
        if (last_panic_text().text.find("bilinmeyen panik") == std::string::npos) ::_exit(12);
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const fs::path data = home.path() / "T-VANO";
    const std::string marker = read_file(data / kCrashMarkerFile);
    EXPECT_NE(marker.find(std::string(100, 'a')), std::string::npos);  // the first fault
    std::string log = read_file(data / "logs" / "cokme.log");
    // One line for each of the two faults, as neither text contains a newline.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_NE(log.find(std::string(1000, 'a')), std::string::npos);  // the log keeps the whole text
}

// Faults on the asynchronous runtime: a task that nobody awaits and ends with an exception (one
// started alone, one in a task group) is reported like any other fault, and a plain handler that
// throws ends only that call of the loop, not the worker thread, which goes on with the next
// handler.
TEST(Crash, RuntimeFaultsAreReportedAndTheWorkerGoesOn) {
    ryn::testing::TempDir home;
    const int status = run_child(home.path(), 0, [] {
        const std::uint32_t before = g_panic_count.load();
        asio::io_context io;
        // Keeps run() from returning when the queue is empty, so the worker ends only after the
        // reset below.
        auto work = asio::make_work_guard(io);
        std::atomic<bool> later{false};
        asio::co_spawn(io, []() -> asio::awaitable<void> {
            // The co_return after the throw makes this lambda a coroutine. Without it the
            // exception would leave the call itself and never belong to a task.
            throw std::runtime_error("görev hatası");
            co_return;
        }, report_task_faults());
        ryn::base::TaskGroup group;
        // No completion handler is passed here, so reporting the fault is left to the group.
        group.spawn(io.get_executor(), []() -> asio::awaitable<void> {
            throw std::runtime_error("grup görevi hatası");
            co_return;
        });
        // This exception leaves io.run() itself. The guard around it has to report the fault and
        // call run() again, or the next handler would never set the flag.
        asio::post(io, [] { throw std::runtime_error("işleyici hatası"); });
        asio::post(io, [&] { later = true; });
        std::thread worker([&] { run_guarded_until_done([&] { io.run(); }); });
        // Waits at most 2000 * 5 ms = 10 seconds, so a dead worker gives exit code 10 instead of a
        // hang.
        for (int i = 0; i < 2000 && !later; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        work.reset();
        worker.join();
        if (!later) ::_exit(10);
        // A task that ends with an exception must still be taken off the group's count. The worker
        // has been joined, so the number can no longer change.
        if (group.running() != 0) ::_exit(13);
        // Three faults: the lone task, the group's task and the plain handler.
        if (g_panic_count.load() != before + 3) ::_exit(11);
        // All three messages contain this ending, so the check does not depend on which fault came
        // last.
        if (last_panic_text().text.find(" hatası") == std::string::npos) ::_exit(12);
        ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = read_file(home.path() / "T-VANO" / "logs" / "cokme.log");
    // This text is not part of "grup görevi hatası", so each of the three searches can match only
    // its own fault.
    EXPECT_NE(log.find("görev hatası"), std::string::npos) << log;
    EXPECT_NE(log.find("işleyici hatası"), std::string::npos) << log;
    EXPECT_NE(log.find("grup görevi hatası"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(home.path() / "T-VANO" / kCrashMarkerFile));
}

TEST(CrashReport, MarkerParsing) {
    struct C {
        std::string bytes;
        std::string detail;
        std::string notice_middle;
    };
    // Damaged markers fall back to "sharing was off" with no time or message: state 256 does not
    // fit a byte, so the 12 and the x beside it are dropped too. Times 0 and -5 are left out while
    // the other fields are kept. The message runs to the end of its line, so "x\ty\r\nikinci"
    // gives "x\ty".
    const std::vector<C> cases = {
        {"1704067200\t3\tboom", "2024-01-01 00:00:00 UTC · paylaşım açıktı, biri bağlıydı · boom",
         " O sırada bu bilgisayara biri bağlıydı; bağlantı kesildi ve paylaşım kapandı."},
        {"", "paylaşım kapalıydı", ""},
        {"metin sekmesiz", "paylaşım kapalıydı", ""},
        {"0\t2\t", "paylaşım açıktı", " O sırada paylaşım açıktı; paylaşım kapandı."},
        {"-5\t1\tx\ty\r\nikinci", "paylaşım kapalıydı · x\ty", ""},
        {"12\t256\tx", "paylaşım kapalıydı", ""},
    };
    for (const C& c : cases) {
        CrashReport r = parse_crash_marker(c.bytes);
        EXPECT_EQ(r.detail, c.detail) << c.bytes;
        EXPECT_EQ(r.notice_message, "Uygulama bir önceki çalışmasında beklenmedik şekilde kapandı." + c.notice_middle +
                                        " Paylaşımı yeniden açmanız gerekebilir. Sorun yinelenirse Molvenia desteğine "
                                        "haber verin.");
    }
}

}  // namespace
