// The attempt limiter of a host built from the default configuration, on both sides of each of
// its limits: unknown devices are locked all at once on the 10th failed access code within 60 s.

#include <gtest/gtest.h>

#include "testing/virtual_clock.hpp"
#include "host/host_shared.hpp"

using namespace std::chrono_literals;
using namespace ryn::base;
using namespace ryn::host;
using namespace ryn::host::admission;

namespace {

struct DefaultLimits : ::testing::Test {
    std::shared_ptr<ryn::testing::VirtualTaskClock> clock = std::make_shared<ryn::testing::VirtualTaskClock>();
    std::shared_ptr<HostShared> shared;
    int next_address = 1;

    void SetUp() override {
        HostConfig c;
        c.clock = clock;
        shared = std::make_shared<HostShared>(std::move(c), nullptr);
    }
    // A failed access code from an unknown device at an address of its own.
    std::optional<Lockout> fail_from_new_address() {
        const std::string a = "198.51.100." + std::to_string(next_address++);
        auto r = shared->limiter().begin_for_address(asio::ip::make_address(a));
        EXPECT_TRUE(std::holds_alternative<AttemptGuard>(r)) << a;
        if (!std::holds_alternative<AttemptGuard>(r)) return std::nullopt;
        return shared->limiter().finish(std::move(std::get<AttemptGuard>(r)), false);
    }
};

TEST_F(DefaultLimits, TheTenthFailureWithinAMinuteLocksEveryUnknownDevice) {
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(fail_from_new_address(), std::nullopt) << i;
    EXPECT_EQ(fail_from_new_address(), (Lockout{60s, true}));
    auto r = shared->limiter().begin_for_address(asio::ip::make_address("203.0.113.5"));
    ASSERT_TRUE(std::holds_alternative<Lockout>(r));
    EXPECT_TRUE(std::get<Lockout>(r).global);
}

TEST_F(DefaultLimits, AFailureCountsForSixtySeconds) {
    struct Case {
        Duration first_failure_age;  // when the other nine come
        bool locks;
    } cases[] = {
        {31s, true},
        {59s, true},
        {60s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_failure_age.count());
        SetUp();
        EXPECT_EQ(fail_from_new_address(), std::nullopt);
        clock->advance(c.first_failure_age);
        for (int i = 2; i <= 9; ++i) EXPECT_EQ(fail_from_new_address(), std::nullopt) << i;
        const auto tenth = fail_from_new_address();
        EXPECT_EQ(tenth.has_value(), c.locks);
        if (c.locks) {
            EXPECT_EQ(*tenth, (Lockout{60s, true}));
        }
    }
}

}  // namespace
