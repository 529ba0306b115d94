#include "host/admission/attempt_limiter.hpp"

#include <gtest/gtest.h>

#include "testing/fake_clock.hpp"

using namespace std::chrono_literals;
using namespace ryn::base;
using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

struct LimiterTest : ::testing::Test {
    FakeClock clock;
    std::shared_ptr<AttemptLimiter> limiter = AttemptLimiter::create(60s, 10, 60s, clock.fn());

    std::optional<Lockout> fail_device(const Fingerprint& f, const char* addr = "192.0.2.1") {
        auto r = limiter->begin_for_device(ip(addr), f);
        EXPECT_TRUE(std::holds_alternative<AttemptGuard>(r));
        if (!std::holds_alternative<AttemptGuard>(r)) return std::nullopt;
        return limiter->finish(std::move(std::get<AttemptGuard>(r)), false);
    }
    std::optional<Lockout> fail_address(const char* addr) {
        auto r = limiter->begin_for_address(ip(addr));
        EXPECT_TRUE(std::holds_alternative<AttemptGuard>(r)) << addr;
        if (!std::holds_alternative<AttemptGuard>(r)) return std::nullopt;
        return limiter->finish(std::move(std::get<AttemptGuard>(r)), false);
    }
    std::optional<Lockout> refused_device(const Fingerprint& f) {
        auto r = limiter->begin_for_device(ip("192.0.2.1"), f);
        if (auto* l = std::get_if<Lockout>(&r)) return *l;
        return std::nullopt;
    }
};

TEST_F(LimiterTest, KnownDeviceLocksEscalateAndResetAfterSuccess) {
    const auto dev = fp(1);
    EXPECT_EQ(fail_device(dev), std::nullopt);
    EXPECT_EQ(fail_device(dev), std::nullopt);
    EXPECT_EQ(fail_device(dev), (Lockout{60s, false}));

    clock.advance(10s);
    auto left = refused_device(dev);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->duration, 50s);
    EXPECT_FALSE(left->global);

    // Each further lock of the same entry: 300 s, 1800 s, 3600 s, then 3600 s again.
    const Duration expected[] = {300s, 1800s, 3600s, 3600s};
    Duration last = 60s;
    for (Duration want : expected) {
        clock.advance(last);
        EXPECT_EQ(fail_device(dev), std::nullopt);
        EXPECT_EQ(fail_device(dev), std::nullopt);
        EXPECT_EQ(fail_device(dev), (Lockout{want, false}));
        last = want;
    }

    // A success resets the escalation: the next lock is the base again.
    clock.advance(last);
    auto ok = limiter->begin_for_device(ip("192.0.2.1"), dev);
    ASSERT_TRUE(std::holds_alternative<AttemptGuard>(ok));
    EXPECT_EQ(limiter->finish(std::move(std::get<AttemptGuard>(ok)), true), std::nullopt);
    fail_device(dev);
    fail_device(dev);
    EXPECT_EQ(fail_device(dev), (Lockout{60s, false}));
    EXPECT_EQ(limiter->status().lockouts, 6u);
    EXPECT_EQ(limiter->status().global_remaining, std::nullopt);  // known devices never lock all
}

TEST_F(LimiterTest, EscalationFallsBackTwelveHoursAfterTheLastLock) {
    const auto dev = fp(2);
    for (int i = 0; i < 3; ++i) fail_device(dev);  // 60 s
    clock.advance(60s);
    for (int i = 0; i < 2; ++i) fail_device(dev);
    EXPECT_EQ(fail_device(dev), (Lockout{300s, false}));
    clock.advance(300s + 12h);
    for (int i = 0; i < 2; ++i) fail_device(dev);
    EXPECT_EQ(fail_device(dev), (Lockout{60s, false}));
}

// A lock computed less than 12 h after the previous one ended escalates; from 12 h on it starts
// again at the base. The same for a device's own locks and for the lock of every unknown device.
TEST_F(LimiterTest, EscalationHoldsJustUnderTwelveHoursAfterTheLastLock) {
    struct Case {
        Duration after_lock_ended;
        Duration next_lock;
    } cases[] = {
        {11h + 59min + 59s, 300s},
        {12h, 60s},
    };
    std::uint8_t device = 20;
    int address_block = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_lock_ended.count());
        const auto dev = fp(device++);
        for (int i = 0; i < 2; ++i) fail_device(dev);
        EXPECT_EQ(fail_device(dev), (Lockout{60s, false}));
        clock.advance(60s + c.after_lock_ended);
        for (int i = 0; i < 2; ++i) fail_device(dev);
        EXPECT_EQ(fail_device(dev), (Lockout{c.next_lock, false}));

        auto storm = [&]() {
            std::optional<Lockout> last;
            for (int i = 1; i <= 10; ++i) {
                const std::string a = "10." + std::to_string(address_block) + ".0." + std::to_string(i);
                last = fail_address(a.c_str());
            }
            ++address_block;
            return last;
        };
        EXPECT_EQ(storm(), (Lockout{60s, true}));
        clock.advance(60s + c.after_lock_ended);
        EXPECT_EQ(storm(), (Lockout{c.next_lock, true}));
        clock.advance(c.next_lock + 12h);  // the next case starts from a clean slate
    }
}

TEST_F(LimiterTest, QuietPauseForgetsFailuresInARow) {
    const auto dev = fp(3);
    fail_device(dev);
    fail_device(dev);
    clock.advance(600s);
    EXPECT_EQ(fail_device(dev), std::nullopt);
    EXPECT_EQ(fail_device(dev), std::nullopt);
    EXPECT_EQ(fail_device(dev), (Lockout{60s, false}));
}

TEST_F(LimiterTest, OpenAttemptsCountTowardsTheThrottle) {
    const auto dev = fp(4);
    fail_device(dev);
    fail_device(dev);
    auto open = limiter->begin_for_device(ip("192.0.2.1"), dev);
    ASSERT_TRUE(std::holds_alternative<AttemptGuard>(open));
    EXPECT_EQ(refused_device(dev), (Lockout{1s, false}));
}

TEST_F(LimiterTest, DroppedGuardCountsAsFailure) {
    const auto dev = fp(5);
    fail_device(dev);
    fail_device(dev);
    {
        auto r = limiter->begin_for_device(ip("192.0.2.1"), dev);
        ASSERT_TRUE(std::holds_alternative<AttemptGuard>(r));
    }  // dropped unfinished
    auto left = refused_device(dev);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->duration, 60s);
}

TEST_F(LimiterTest, FailuresFromManyAddressesTripTheGlobalLock) {
    for (int i = 1; i <= 9; ++i) {
        const std::string a = "198.51.100." + std::to_string(i);
        EXPECT_EQ(fail_address(a.c_str()), std::nullopt);
        clock.advance(1s);
    }
    EXPECT_EQ(fail_address("198.51.100.10"), (Lockout{60s, true}));

    // Every unknown device is refused while it runs; known devices may still try.
    auto r = limiter->begin_for_address(ip("203.0.113.77"));
    ASSERT_TRUE(std::holds_alternative<Lockout>(r));
    EXPECT_TRUE(std::get<Lockout>(r).global);
    EXPECT_EQ(std::get<Lockout>(r).duration, 60s);
    EXPECT_TRUE(std::holds_alternative<AttemptGuard>(limiter->begin_for_device(ip("203.0.113.77"), fp(9))));
    EXPECT_EQ(limiter->status().global_remaining, std::optional<Duration>(60s));
    EXPECT_EQ(limiter->status().level, 1u);

    clock.advance(60s);
    EXPECT_TRUE(std::holds_alternative<AttemptGuard>(limiter->begin_for_address(ip("203.0.113.77"))));
    EXPECT_EQ(limiter->status().global_remaining, std::nullopt);
}

TEST_F(LimiterTest, SlowStormWithinAnHourStillLocksAll) {
    // Thirty failures, never ten within a minute: 3 per 70 s from distinct addresses.
    std::optional<Lockout> last;
    for (int i = 0; i < 30; ++i) {
        const std::string a = "198.51.100." + std::to_string(i + 1);
        last = fail_address(a.c_str());
        if (i % 3 == 2) clock.advance(70s);
        if (i < 29) {
            ASSERT_EQ(last, std::nullopt) << i;
        }
    }
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->global);
}

TEST_F(LimiterTest, TooManyOpenUnknownAttemptsAreThrottled) {
    std::vector<AttemptGuard> open;
    for (int i = 0; i < 10; ++i) {
        const std::string a = "198.51.100." + std::to_string(i + 1);
        auto r = limiter->begin_for_address(ip(a.c_str()));
        ASSERT_TRUE(std::holds_alternative<AttemptGuard>(r));
        open.push_back(std::move(std::get<AttemptGuard>(r)));
    }
    auto r = limiter->begin_for_address(ip("198.51.100.200"));
    ASSERT_TRUE(std::holds_alternative<Lockout>(r));
    EXPECT_EQ(std::get<Lockout>(r), (Lockout{1s, true}));
    for (auto& g : open) limiter->finish(std::move(g), true);
}

TEST_F(LimiterTest, ExemptRelayAddressIsNotScoredButFeedsTheGlobalWindow) {
    const auto relay = ip("192.0.2.50");
    limiter->exempt_address(relay);
    EXPECT_TRUE(limiter->is_exempt(relay));
    // Far more than three failures from one exempt address: never a per-address lock ...
    for (int i = 0; i < 9; ++i) EXPECT_EQ(fail_address("192.0.2.50"), std::nullopt) << i;
    // ... but they all count globally, and the tenth locks every unknown device, the relay too.
    EXPECT_EQ(fail_address("192.0.2.50"), (Lockout{60s, true}));
    auto r = limiter->begin_for_address(relay);
    ASSERT_TRUE(std::holds_alternative<Lockout>(r));
    EXPECT_TRUE(std::get<Lockout>(r).global);
}

TEST_F(LimiterTest, ExemptingDropsTheAddressEntry) {
    fail_address("192.0.2.60");
    fail_address("192.0.2.60");
    limiter->exempt_address(ip("192.0.2.60"));
    EXPECT_EQ(fail_address("192.0.2.60"), std::nullopt);
    EXPECT_EQ(fail_address("192.0.2.60"), std::nullopt);
}

TEST(LimiterNoGlobal, ThresholdZeroScoresPerAddressOnly) {
    FakeClock clock;
    auto limiter = AttemptLimiter::create(60s, 0, 60s, clock.fn());
    for (int i = 0; i < 40; ++i) {
        const std::string a = "10.0." + std::to_string(i / 2) + "." + std::to_string(i % 2 + 1);
        auto r = limiter->begin_for_address(ip(a.c_str()));
        ASSERT_TRUE(std::holds_alternative<AttemptGuard>(r));
        EXPECT_EQ(limiter->finish(std::move(std::get<AttemptGuard>(r)), false), std::nullopt);
    }
    EXPECT_EQ(limiter->status().lockouts, 0u);
}

TEST_F(LimiterTest, StatusLevelDropsTwelveHoursAfterTheGlobalLock) {
    for (int i = 1; i <= 10; ++i) fail_address(("198.51.100." + std::to_string(i)).c_str());
    EXPECT_EQ(limiter->status().level, 1u);
    clock.advance(60s + 12h);
    EXPECT_EQ(limiter->status().level, 0u);
    EXPECT_EQ(limiter->status().lockouts, 1u);
}

TEST_F(LimiterTest, FullTableAdmitsUnscored) {
    std::vector<AttemptGuard> open;
    for (std::size_t i = 0; i < AttemptLimiter::kTableCap; ++i) {
        Fingerprint f{};
        f[0] = static_cast<std::uint8_t>(i);
        f[1] = static_cast<std::uint8_t>(i >> 8);
        auto r = limiter->begin_for_device(ip("192.0.2.1"), f);
        ASSERT_TRUE(std::holds_alternative<AttemptGuard>(r));
        open.push_back(std::move(std::get<AttemptGuard>(r)));  // in flight: cannot be pruned
    }
    const auto extra = fp(0xEE);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fail_device(extra), std::nullopt);
    for (auto& g : open) limiter->finish(std::move(g), true);
}

}  // namespace
