#pragma once
// Starts a program as a child process with extra environment values, collects its standard output
// and error, and waits for it with a time limit (killed when the limit passes).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/process/ends_with_parent.hpp"

namespace ryn::testing {

struct ChildResult {
    int exit_code = -1;  // -1: ended by a signal or killed at the limit
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Starts `program` with `args` as a child whose standard input is /dev/null and whose standard
// output and error go to the files `out` and `err`, so that nothing it writes can ever block it on
// a full pipe. `unset` names leave its environment, `set` values are added or replaced. It gets
// `end_signal` when this process ends, however that happens. Answers its process id, or -1.
inline pid_t start_with_output_files(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& out, const std::string& err,
                                     const std::map<std::string, std::string>& set = {},
                                     const std::vector<std::string>& unset = {}, int end_signal = SIGKILL) {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (set.contains(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
        env.push_back(entry);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        end_with_parent(parent, end_signal);
        const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid < 0 ? -1 : pid;
}

class Child {
public:
    // `unset` names are removed from the environment; `set` values added or replaced.
    Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& set,
          const std::vector<std::string>& unset = {}) {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            end_with_parent(parent);
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            for (const auto& name : unset) ::unsetenv(name.c_str());
            for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    pid_t pid() const { return pid_; }

    // Reads standard output (and error, so that neither pipe fills) until a whole line beginning
    // with `prefix` arrived; answers the rest of that line, or nothing at the limit or the end of
    // the output. What was read is kept for wait().
    std::optional<std::string> read_line(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            std::size_t start = 0;
            while (true) {
                const auto nl = early_out_.find('\n', start);
                if (nl == std::string::npos) break;
                if (early_out_.compare(start, prefix.size(), prefix) == 0)
                    return early_out_.substr(start + prefix.size(), nl - start - prefix.size());
                start = nl + 1;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            if (fds[1].revents != 0) {
                ssize_t n = ::read(err_fd_, buf, sizeof buf);
                if (n > 0) early_err_.append(buf, static_cast<std::size_t>(n));
            }
            if (fds[0].revents != 0) {
                ssize_t n = ::read(out_fd_, buf, sizeof buf);
                if (n <= 0) return std::nullopt;
                early_out_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    ChildResult wait(std::chrono::milliseconds limit) {
        ChildResult r;
        r.out = std::move(early_out_);
        r.err = std::move(early_err_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool out_open = true, err_open = true;
        while (out_open || err_open) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                r.timed_out = true;
                ::kill(pid_, SIGKILL);
                break;
            }
            pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    (i == 0 ? out_open : err_open) = false;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        done_ = true;
        if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        return r;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    bool done_ = false;
    std::string early_out_, early_err_;
};

}  // namespace ryn::testing
