#pragma once
// A benchmark's server side in a process of its own: the benchmark program started again with
// "--serve", its standard input and output pipes to this one. The child's first line says what
// it serves on (its port, and whatever else it needs to say); closing its input asks it to end.
// Its figures then belong to it alone, not to the clients that load it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

extern char** environ;

namespace ryn::bench {

class ServingChild {
public:
    ServingChild() = default;
    ServingChild(const ServingChild&) = delete;
    ServingChild& operator=(const ServingChild&) = delete;
    ~ServingChild() {
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // Starts `self --serve` and reads its first line; nothing when it could not be started or
    // ended before saying anything.
    std::optional<std::string> start(const char* self) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return std::nullopt;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>("--serve"), nullptr};
        const int rc = ::posix_spawn(&pid_, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return std::nullopt;
        }
        std::string line;
        if (!read_line(line)) return std::nullopt;
        return line;
    }

    pid_t pid() const { return pid_; }
    int to_child() const { return to_child_; }

    // One line of the child's output, without its newline; false at the output's end.
    bool read_line(std::string& line) const {
        line.clear();
        char ch;
        while (::read(from_child_, &ch, 1) == 1) {
            if (ch == '\n') return true;
            line += ch;
        }
        return !line.empty();
    }

    // Peak and present resident memory in MB.
    std::pair<double, double> memory() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        double peak = 0, now = 0;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) peak = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
            if (line.rfind("VmRSS:", 0) == 0) now = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
        return {peak, now};
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

}  // namespace ryn::bench
