// The rule every X test follows: a missing X server fails the test under CI and skips it elsewhere;
// and the private X server a test starts ends with that test, however the test ends.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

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

bool display_answers(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const bool up = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return up;
}

// A process that starts an X server and then ends without running any destructor (as a crash, an
// abort or a kill at the time limit would end it) must not leave that server running.
TEST(XSessionEnd, TheServerEndsWithTheProcessThatStartedItHoweverItEnds) {
    if (!ryn::testing::program_exists("Xvfb")) {
        if (ryn::testing::running_in_ci()) FAIL() << "Xvfb is needed under CI";
        GTEST_SKIP() << "no Xvfb";
    }
    for (const bool abort_it : {false, true}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            auto* x = new ryn::testing::XSession(false, false);  // never destroyed
            const std::string display = x->ok() ? x->display() + "\n" : std::string("\n");
            (void)!::write(fds[1], display.data(), display.size());
            if (abort_it) std::abort();
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string display;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(display.empty()) << "the child's X server did not start";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (display_answers(display) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(display_answers(display)) << display << " still answers after its starter ended"
                                               << (abort_it ? " by abort" : " without destructors");
    }
}

}  // namespace
