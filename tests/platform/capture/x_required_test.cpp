// The rule every X test follows: a missing X server fails the test under CI and skips it elsewhere.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/x_required.hpp"
#include "testing/x_session.hpp"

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

}  // namespace
