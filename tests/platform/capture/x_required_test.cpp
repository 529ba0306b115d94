// The rule every X test follows: a missing X server fails the test under CI and skips it elsewhere;
// and the private X server a test starts ends with that test, however the test ends.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/x11/x_required.hpp"
#include "testing/x11/x_session.hpp"

namespace {

// Sets CI for one scope and puts back what was there.
class CiSetting {
public:
    explicit CiSetting(const char* value) {
        if (const char* old = std::getenv("CI")) old_ = old;
        if (value)
            ::setenv("CI", value, 1);
        else
            ::unsetenv("CI");
    }
    ~CiSetting() {
        if (old_)
            ::setenv("CI", old_->c_str(), 1);
        else
            ::unsetenv("CI");
    }

private:
    std::optional<std::string> old_;
};

// Xvfb refuses an option it does not know and never reports a display.
void require_an_xvfb_that_cannot_start() {
    ryn::testing::XSession x(false, false, {"-no-such-option"});
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
}

void require_a_missing_program() {
    RYN_REQUIRE_X(ryn::testing::program_exists("ryn-no-such-program"), "ryn-no-such-program is not installed");
}

void require_an_x_that_is_there() { RYN_REQUIRE_X(true, "never shown"); }

TEST(XRequirement, UnderCiAnXvfbThatCannotStartFailsTheTest) {
    CiSetting ci("true");
    EXPECT_FATAL_FAILURE(require_an_xvfb_that_cannot_start(), "needed under CI (CI=true): Xvfb did not start");
    EXPECT_FATAL_FAILURE(require_a_missing_program(), "ryn-no-such-program is not installed");
    EXPECT_NO_FATAL_FAILURE(require_an_x_that_is_there());
}

TEST(XRequirement, OnlyTheExactWordTrueMeansCi) {
    for (const char* value : {"1", "yes", "TRUE", ""}) {
        CiSetting ci(value);
        EXPECT_FALSE(ryn::testing::running_in_ci()) << value;
    }
    CiSetting ci(nullptr);
    EXPECT_FALSE(ryn::testing::running_in_ci());
}

// A process that starts an X server and then ends without running any destructor (as a crash, an
// abort or a kill at the time limit would end it) must not leave that server running.
//
// The check watches the server's own process, not its display: a display number freed by the
// ended server is taken at once by another test's server when tests run side by side, and probing
// a server that is going away can end the prober with SIGPIPE.
TEST(XSessionEnd, TheServerEndsWithTheProcessThatStartedItHoweverItEnds) {
    if (!ryn::testing::program_exists("Xvfb")) {
        if (ryn::testing::running_in_ci()) FAIL() << "Xvfb is needed under CI";
        GTEST_SKIP() << "no Xvfb";
    }
    for (const bool abort_it : {false, true}) {
        SCOPED_TRACE(abort_it ? "starter ended by abort" : "starter ended without destructors");
        // report: the child tells the server's pid; go: closing it lets the child end. Neither
        // reaches the X server (close on exec).
        int report[2], go[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            ::close(go[1]);
            auto* x = new ryn::testing::XSession(false, false);  // never destroyed
            const std::string line = std::to_string(x->ok() ? x->server_pid() : -1) + "\n";
            (void)!::write(report[1], line.data(), line.size());
            char c = 0;
            while (::read(go[0], &c, 1) > 0) {
            }
            if (abort_it) std::abort();
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(go[0]);
        std::string line;
        char c = 0;
        // Xvfb reports its display within a second or two; a starter stuck longer is ended here
        // rather than at the test program's time limit.
        pollfd reported{report[0], POLLIN, 0};
        while (::poll(&reported, 1, 30'000) == 1 && ::read(report[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(report[0]);
        if (c != '\n') ::kill(pid, SIGKILL);
        const pid_t server = line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
        // Opened while the starter still waits, so the pid names that server and nothing else.
        // (This C library's pidfd_open header lacks C linkage for C++, hence the plain system call.)
        const int server_fd = server > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, server, 0)) : -1;
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_GE(server_fd, 0) << "the child's X server did not start";
        if (abort_it) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // SIGTERM ends Xvfb within milliseconds; ten seconds is far beyond that and short of the
        // test's own time limit.
        pollfd ended{server_fd, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 10'000), 1) << "the X server still runs after its starter ended";
        ::close(server_fd);
    }
}

}  // namespace
