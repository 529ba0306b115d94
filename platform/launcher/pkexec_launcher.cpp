// The real launcher: starts the relauncher as a separate process with two pipes (reports from
// it, the program's answer to it) and waits for its first report.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/launcher/installer_launcher.hpp"

extern char** environ;

namespace ryn::platform::launcher {

namespace {

// Gives an empty path when the link cannot be read, and installed_launcher_paths passes that on as
// the program.
std::filesystem::path self_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

// Reads one line (without its end) from a blocking descriptor; nothing at end of file.
std::optional<std::string> read_line(int fd, std::string& pending) {
    for (;;) {
        // One read can bring more than one line. What follows the newline stays in pending, and
        // launch hands it to RelauncherProcess, so an "ended" line that arrived together with
        // "started" is not lost.
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending.append(buf, static_cast<std::size_t>(n));
        // Bounds the buffer: more than 64 KiB without a newline ends the wait with the same result
        // as end of file.
        if (pending.size() > 65536) return std::nullopt;
    }
}

// Blocks until the child has ended. Its status is dropped because launch takes the reason from the
// report line.
void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

class RelauncherProcess final : public InstallerProcess {
public:
    // Takes over both descriptors. The report pipe turns non-blocking only now, after launch has
    // finished its blocking wait for the first line, because poll must return at once.
    RelauncherProcess(pid_t pid, int reports, int answers, std::string pending)
        : pid_(pid), reports_(reports), answers_(answers), pending_(std::move(pending)) {
        ::fcntl(reports_, F_SETFL, ::fcntl(reports_, F_GETFL) | O_NONBLOCK);
    }
    ~RelauncherProcess() override {
        if (reports_ >= 0) ::close(reports_);
        // Closing the answer pipe without "kal" tells the relauncher to start the program again
        // once this process has ended.
        if (answers_ >= 0) ::close(answers_);
    }

    std::optional<InstallerEnd> poll() override {
        // The end is remembered, so later polls repeat it without touching the pipe or waiting for
        // the process again.
        if (ended_) return ended_;
        char buf[256];
        for (;;) {
            ssize_t n = reports_ >= 0 ? ::read(reports_, buf, sizeof buf) : 0;
            if (n > 0) {
                pending_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Zero means the writing end is closed. An empty but open pipe gives a negative result
            // instead and stays open for the next poll.
            if (n == 0 && reports_ >= 0) {
                ::close(reports_);
                reports_ = -1;
            }
            break;
        }
        // A partial line stays in pending_ until a later poll completes it; complete lines that do
        // not begin with "ended " are dropped.
        for (;;) {
            const auto nl = pending_.find('\n');
            if (nl == std::string::npos) break;
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            // "ended 0" gives exit code 0. "ended ?" and text that std::stol rejects leave
            // exit_code empty, which still counts as ended.
            if (line.rfind("ended ", 0) == 0) {
                InstallerEnd end;
                const std::string code = line.substr(6);
                if (code != "?") {
                    try {
                        end.exit_code = static_cast<std::int32_t>(std::stol(code));
                    } catch (...) {
                    }
                }
                ended_ = end;
                return ended_;
            }
        }
        if (reports_ < 0) {
            // The relauncher itself is gone without a word about the installer.
            int status = 0;
            // The pipe can close slightly before the process can be collected. WNOHANG then
            // returns 0, and the next poll tries again.
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                InstallerEnd end;
                if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
                ended_ = end;
                return ended_;
            }
        }
        return std::nullopt;
    }

    void keep_program() override {
        if (answers_ >= 0) {
            const char word[] = "kal\n";
            (void)!::write(answers_, word, sizeof word - 1);
            ::close(answers_);
            // Marks the answer as given, so a second call writes nothing and the destructor does
            // not close the descriptor twice.
            answers_ = -1;
        }
        if (reaped_) return;
        // It ends as soon as it has read the answer.
        for (int i = 0; i < 50; ++i) {
            // Fifty tries 20 ms apart limit the wait to about one second; after that the call
            // returns even if the process is still running.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                reaped_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_;
    int reports_;
    int answers_;
    std::string pending_;
    std::optional<InstallerEnd> ended_;
    // Set once waitpid has collected pid_. The system may then reuse that number, so it must not
    // be waited for again.
    bool reaped_ = false;
};

class PkexecLauncher final : public InstallerLauncher {
public:
    explicit PkexecLauncher(LauncherPaths paths) : paths_(std::move(paths)) {}

    base::Result<std::unique_ptr<InstallerProcess>, LaunchFailure> launch(const InstallRequest& r) override {
        using Fail = base::Err<LaunchFailure>;
        // Checked before any pipe or process exists, so this failure has nothing to clean up.
        if (::access(paths_.pkexec.c_str(), X_OK) != 0) {
            return Fail{LaunchFailure{LaunchFailure::Failed, "pkexec bulunamadı: " + paths_.pkexec.string()}};
        }
        // Index 0 is the reading end, 1 the writing end. O_CLOEXEC keeps these four descriptors
        // out of the relauncher, which gets only the copies dup2 makes on 0 and 1. If it inherited
        // answers[1], it would never see end of file on its own input.
        int reports[2], answers[2];
        if (::pipe2(reports, O_CLOEXEC) != 0) return Fail{LaunchFailure{LaunchFailure::Failed, std::strerror(errno)}};
        if (::pipe2(answers, O_CLOEXEC) != 0) {
            // Saved first because close may overwrite errno.
            const int e = errno;
            ::close(reports[0]);
            ::close(reports[1]);
            return Fail{LaunchFailure{LaunchFailure::Failed, std::strerror(e)}};
        }
        // The order must match what the relauncher reads by position: its own path plus ten
        // arguments, the count it checks. An empty signature travels as "-".
        std::vector<std::string> args = {paths_.relauncher.string(),
                                         paths_.pkexec.string(),
                                         paths_.root_helper.string(),
                                         paths_.program.string(),
                                         std::to_string(::getpid()),
                                         r.package.string(),
                                         r.version,
                                         std::to_string(r.size),
                                         r.sha256_hex,
                                         r.signature_base64.empty() ? "-" : r.signature_base64,
                                         std::to_string(r.started_at)};
        std::vector<char*> argv;
        // These pointers refer to the strings in args, which must stay unchanged until posix_spawn
        // has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, answers[0], 0);
        posix_spawn_file_actions_adddup2(&actions, reports[1], 1);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        // The child's pipe ends are closed here whether or not the spawn worked. With reports[1]
        // still open in this process, read_line would never see end of file if the relauncher died
        // silently.
        posix_spawn_file_actions_destroy(&actions);
        ::close(answers[0]);
        ::close(reports[1]);
        // posix_spawn returns the error number itself, so rc is used for the text, not errno.
        if (rc != 0) {
            ::close(answers[1]);
            ::close(reports[0]);
            return Fail{LaunchFailure{LaunchFailure::Failed, std::string("yeniden başlatıcı çalıştırılamadı: ") +
                                                                 std::strerror(rc)}};
        }
        std::string pending;
        // The password prompt may be open for as long as the user takes.
        auto line = read_line(reports[0], pending);
        if (line && *line == "started") {
            return std::unique_ptr<InstallerProcess>(
                std::make_unique<RelauncherProcess>(pid, reports[0], answers[1], std::move(pending)));
        }
        ::close(answers[1]);
        ::close(reports[0]);
        // Both pipes are closed before this wait, so a relauncher still reading its input gets end
        // of file instead of blocking.
        reap(pid);
        if (line && *line == "declined") return Fail{LaunchFailure{LaunchFailure::Declined, "yönetici izni verilmedi"}};
        if (line && line->rfind("failed ", 0) == 0) return Fail{LaunchFailure{LaunchFailure::Failed, line->substr(7)}};
        return Fail{LaunchFailure{LaunchFailure::Failed, "yeniden başlatıcı beklenmedik biçimde bitti"}};
    }

private:
    LauncherPaths paths_;
};

}  // namespace

// pkexec and root_helper keep the defaults set in LauncherPaths.
LauncherPaths installed_launcher_paths() {
    LauncherPaths p;
    p.program = self_exe();
    p.relauncher = "/usr/libexec/t-vano/t-vano-guncelleyici";
    return p;
}

std::shared_ptr<InstallerLauncher> make_pkexec_launcher(LauncherPaths paths) {
    return std::make_shared<PkexecLauncher>(std::move(paths));
}

}  // namespace ryn::platform::launcher
