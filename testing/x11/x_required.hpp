#pragma once
// What a test does when the X server it needs, or a program it drives there, is missing: outside
// CI it skips, under CI (CI=true) it fails, so no evidence that needs X can pass unrun.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ryn::testing {

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace ryn::testing

// At the top of a test body or a fixture's SetUp: when `available` is false, fails the test under
// CI and skips it elsewhere; either way the function returns. `why` says what is missing.
#define RYN_REQUIRE_X(available, why)                                              \
    do {                                                                           \
        if (!(available)) {                                                        \
            if (::ryn::testing::running_in_ci()) {                                 \
                FAIL() << "needed under CI (CI=true): " << (why);                  \
            } else {                                                               \
                GTEST_SKIP() << "X tests skipped: " << (why);                      \
            }                                                                      \
        }                                                                          \
    } while (false)
