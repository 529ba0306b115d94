#pragma once
// A child program driven line by line from a test: its standard input and output are pipes, its
// sanitizers write their reports into a folder of its own, and its end is always checked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/ends_with_parent.hpp"

extern char** environ;

namespace ryn::testing {

using namespace std::chrono_literals;

// What a child's sanitizers wrote: each child gets its own folder for their reports, so a report
// can neither be lost on a closed pipe nor be blamed on the wrong program.
class SanitizerLogs {
public:
    SanitizerLogs() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ryn-e2e-XXXXXX";
        if (mkdtemp(pattern.data())) dir_ = pattern;
        EXPECT_FALSE(dir_.empty()) << "no folder for sanitizer logs";
    }
    ~SanitizerLogs() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // The child's environment: the inherited one with each sanitizer's options extended by a
    // log path inside this folder.
    std::vector<std::string> environment(const std::vector<std::string>& extra) const {
        std::vector<std::string> env;
        std::string asan, ubsan;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("ASAN_OPTIONS=")) asan = v.substr(13);
            else if (v.starts_with("UBSAN_OPTIONS=")) ubsan = v.substr(14);
            else env.emplace_back(v);
        }
        auto with_log = [&](const std::string& options, const char* name) {
            return (options.empty() ? std::string() : options + ":") + "log_path=" + dir_ + "/" + name;
        };
        env.push_back("ASAN_OPTIONS=" + with_log(asan, "asan"));
        env.push_back("UBSAN_OPTIONS=" + with_log(ubsan, "ubsan"));
        for (const auto& e : extra) env.push_back(e);
        return env;
    }
    // Everything the sanitizers reported; empty when they found nothing.
    std::string reports() const {
        std::string out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            if (!text.str().empty()) out += "--- " + entry.path().filename().string() + "\n" + text.str();
        }
        return out;
    }

private:
    std::string dir_;
};

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// One child program driven line by line. Its end is always checked: `finish` (or, when a test
// did not call it, the destructor) closes its input, waits for it, and fails the test unless it
// exited with the expected status and its sanitizers reported nothing.
class Process {
public:
    Process(std::vector<std::string> args, std::vector<std::string> extra_env = {}) : name_(args.at(0)) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store = logs_.environment(extra_env);
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec; the program ends with the test however it ends.
            end_with_parent(parent);
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0) << args[0];
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Process() {
        if (!finished_) finish();
        close(stdout_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write_line(const std::string& s) {
        std::string line = s + "\n";
        ASSERT_EQ(write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { ASSERT_EQ(kill(pid_, sig), 0) << name_; }

    // Ends the program at once with SIGKILL, as a crash or a power cut would: it cleans up nothing
    // and reports nothing, so only its end is waited for.
    void kill_now() {
        finished_ = true;
        close_stdin();
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // Closes the input, waits up to `limit` for the program to end (then kills it) and checks its
    // exit status and sanitizer reports. The limits here are guards against a hung program, sized
    // for a loaded machine running sanitized builds; each wait ends as soon as its event comes.
    void finish(int expected_exit = 0, std::chrono::milliseconds limit = 90s) {
        finished_ = true;
        close_stdin();
        if (pid_ <= 0) return;
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
            else usleep(10'000);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << name_ << " did not end within " << limit.count() << " ms";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected_exit)
                << name_ << " ended with " << describe_status(status) << ", expected exit " << expected_exit;
        }
        pid_ = -1;
        const std::string reports = logs_.reports();
        EXPECT_TRUE(reports.empty()) << name_ << " sanitizer reports:\n" << reports;
    }

    // The next line, or nothing when the program ended or `limit` passed.
    std::optional<std::string> line(std::chrono::milliseconds limit = 120s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                lines.push_back(l);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char tmp[4096];
            auto n = read(stdout_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }
    // Reads until a line starting with `prefix`.
    std::optional<std::string> until(const std::string& prefix, std::chrono::milliseconds limit = 120s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
            if (l->rfind(prefix, 0) == 0) return l;
        }
        return std::nullopt;
    }
    bool saw(const std::string& prefix) const {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    SanitizerLogs logs_;
    std::string name_;
    bool finished_ = false;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buf_;
};

}  // namespace ryn::testing
