// t-vano-guncelleyici <pkexec> <helper> <program> <program pid> <package> <version> <size>
//                     <sha256 hex> <signature base64 or -> <started at>
//
// Reports on standard output, one line each: "started" (the helper is authorised and its copy of
// the package checked out), then "ended <code>" or "ended ?" when the installation is over; or
// instead of "started": "declined" (the password prompt was dismissed or refused) or
// "failed <text>". After "ended" it reads one line from standard input: "kal" means the program
// stays open and nothing more happens; anything else (usually the end of the input, because the
// program has exited) means: wait until the program's process is gone, then start it again.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void report(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(1, text.data(), text.size());
}

bool read_line(int fd, std::string& out) {
    out.clear();
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !out.empty();
        if (c == '\n') return true;
        if (out.size() < 4096) out.push_back(c);
    }
}

int wait_child(pid_t pid, bool& signalled) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            signalled = true;
            return -1;
        }
    }
    signalled = !WIFEXITED(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        report("failed yeniden başlatıcı yanlış çağrıldı");
        return 2;
    }
    // Its own session: the program's end must not end the installation's watcher.
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    const std::string pkexec = argv[1], helper = argv[2], program = argv[3];
    const pid_t program_pid = static_cast<pid_t>(std::atol(argv[4]));

    int from_helper[2];
    if (::pipe2(from_helper, O_CLOEXEC) != 0) {
        report(std::string("failed ") + std::strerror(errno));
        return 1;
    }
    std::vector<std::string> args = {pkexec,  helper,          "--paket",  argv[5], "--surum",
                                     argv[6], "--boyut",       argv[7],    "--sha256", argv[8],
                                     "--imza", argv[9],        "--baslangic", argv[10]};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, from_helper[1], 1);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(from_helper[1]);
    if (rc != 0) {
        report(std::string("failed pkexec çalıştırılamadı: ") + std::strerror(rc));
        return 1;
    }

    std::string line;
    bool started = false;
    while (read_line(from_helper[0], line)) {
        if (line == "started") {
            started = true;
            break;
        }
    }
    if (!started) {
        bool signalled = false;
        const int code = wait_child(pid, signalled);
        // pkexec: 126 when the prompt was dismissed, 127 when authorisation was not obtained.
        if (!signalled && (code == 126 || code == 127)) {
            report("declined");
        } else if (signalled) {
            report("failed kurulum yardımcısı bir sinyalle sonlandı");
        } else {
            report("failed kurulum yardımcısı " + std::to_string(code) + " koduyla çıktı");
        }
        return 1;
    }
    report("started");
    while (read_line(from_helper[0], line)) {
    }
    ::close(from_helper[0]);
    bool signalled = false;
    const int code = wait_child(pid, signalled);
    report(signalled ? "ended ?" : "ended " + std::to_string(code));

    std::string answer;
    if (read_line(0, answer) && answer == "kal") return 0;

    // The program is on its way out; start it again once it is gone, so that the new copy does not
    // just hand itself over to the old one.
    for (int i = 0; i < 6000 && program_pid > 0; ++i) {
        if (::kill(program_pid, 0) != 0 && errno == ESRCH) break;
        ::usleep(100000);
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::close(devnull);
    }
    std::vector<char*> pargs = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), pargs.data());
    return 1;
}
