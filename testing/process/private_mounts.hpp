#pragma once
// Runs the current test again in a child process that has a mount namespace of its own (and,
// where this process may not create one, a user namespace too, with the caller mapped to root
// inside it), so that the test can mount a small file system without changing anybody else's
// view of the machine. The child's mounts vanish with it.
//
// A test that needs a mount begins with RYN_RUN_IN_PRIVATE_MOUNTS(); what follows it runs only
// in the child, where mounting is allowed. Where no namespace can be made the test is skipped,
// and fails under CI=true.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace ryn::testing {

inline constexpr const char* kPrivateMountsVariable = "RYN_TEST_PRIVATE_MOUNTS";

// True inside the child that rerun_in_private_mounts started.
inline bool in_private_mounts() { return std::getenv(kPrivateMountsVariable) != nullptr; }

struct PrivateMountsRun {
    bool started = false;  // false: no namespace could be made here (`why` says what failed)
    int exit_code = -1;    // the child's exit status; -1 when a signal ended it
    std::string why;
};

namespace detail {
// Async-signal-safe: used between fork and exec.
inline bool write_whole(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto len = std::strlen(text);
    const bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
    ::close(fd);
    return ok;
}
}  // namespace detail

// Runs only the current test, in a new mount namespace whose mounts do not propagate back, and
// waits for it.
inline PrivateMountsRun rerun_in_private_mounts() {
    PrivateMountsRun run;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string exe(PATH_MAX, '\0');
    const auto n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0) {
        run.why = "own program not found";
        return run;
    }
    exe.resize(static_cast<std::size_t>(n));
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string(kPrivateMountsVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        run.why = "pipe";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        run.why = "fork";
        return run;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. A failure writes a short tag.
        const auto fail = [&](const char* what) {
            (void)!::write(report[1], what, std::strlen(what));
            ::_exit(126);
        };
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare");
            (void)detail::write_whole("/proc/self/setgroups", "deny");
            if (!detail::write_whole("/proc/self/uid_map", uid_map.c_str())) fail("uid_map");
            if (!detail::write_whole("/proc/self/gid_map", gid_map.c_str())) fail("gid_map");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private propagation");
        ::execve(exe.c_str(), argv.data(), envp.data());
        fail("exec");
    }
    ::close(report[1]);
    char why[64] = {};
    const auto got = ::read(report[0], why, sizeof why - 1);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        run.why = why;
        return run;
    }
    run.started = true;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace ryn::testing

#define RYN_RUN_IN_PRIVATE_MOUNTS()                                                                      \
    do {                                                                                                 \
        if (!::ryn::testing::in_private_mounts()) {                                                      \
            const auto ryn_rerun_ = ::ryn::testing::rerun_in_private_mounts();                           \
            if (!ryn_rerun_.started) {                                                                   \
                const char* ryn_ci_ = std::getenv("CI");                                                 \
                if (ryn_ci_ && std::string(ryn_ci_) == "true")                                           \
                    FAIL() << "no private mount namespace here (" << ryn_rerun_.why << ")";             \
                GTEST_SKIP() << "no private mount namespace here (" << ryn_rerun_.why << ")";           \
            }                                                                                            \
            EXPECT_EQ(ryn_rerun_.exit_code, 0) << "the run in a private mount namespace failed";         \
            return;                                                                                      \
        }                                                                                                \
    } while (false)
