#include "host/admission/cooldowns.hpp"

#include <gtest/gtest.h>

#include "testing/fake_clock.hpp"

using namespace std::chrono_literals;
using namespace ryn::base;
using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

TEST(Cooldowns, ZeroCooldownNeverWaits) {
    FakeClock c;
    Cooldowns cd(0s);
    cd.register_refusal(fp(1), ip("192.0.2.1"), c.now());
    EXPECT_EQ(cd.remaining(fp(1), ip("192.0.2.1"), c.now()), std::nullopt);
}

TEST(Cooldowns, UnknownDeviceWaitsByDeviceAndAddress) {
    FakeClock c;
    Cooldowns cd(10s);
    cd.register_refusal(fp(1), ip("192.0.2.1"), c.now());
    c.advance(3s);
    EXPECT_EQ(cd.remaining(fp(1), ip("192.0.2.1"), c.now()), std::optional<Duration>(7s));
    EXPECT_EQ(cd.remaining(fp(1), ip("192.0.2.9"), c.now()), std::optional<Duration>(7s));  // other address
    EXPECT_EQ(cd.remaining(fp(2), ip("192.0.2.1"), c.now()), std::optional<Duration>(7s));  // other device
    EXPECT_EQ(cd.remaining(fp(2), std::nullopt, c.now()), std::nullopt);
    c.advance(7s);
    EXPECT_EQ(cd.remaining(fp(1), ip("192.0.2.1"), c.now()), std::nullopt);
}

TEST(Cooldowns, KnownOrExemptWaitsOnlyByDevice) {
    FakeClock c;
    Cooldowns cd(10s);
    cd.register_refusal(fp(1), std::nullopt, c.now());
    EXPECT_EQ(cd.remaining(fp(2), ip("192.0.2.1"), c.now()), std::nullopt);
    EXPECT_TRUE(cd.remaining(fp(1), std::nullopt, c.now()));
}

TEST(Cooldowns, WaitsDoubleUpToAMinuteAndResetAfterAPause) {
    FakeClock c;
    Cooldowns cd(10s);
    const std::pair<Duration, Duration> steps[] = {{0s, 10s}, {5s, 20s}, {25s, 40s}, {70s, 60s}, {600s, 10s}};
    for (auto [advance, want] : steps) {
        c.advance(advance);
        cd.register_refusal(fp(1), std::nullopt, c.now());
        EXPECT_EQ(cd.remaining(fp(1), std::nullopt, c.now()), std::optional<Duration>(want));
    }
}

TEST(Cooldowns, LongestOfDeviceAndAddressWins) {
    FakeClock c;
    Cooldowns cd(10s);
    cd.register_refusal(fp(9), ip("192.0.2.1"), c.now());  // address: 10 s
    cd.register_refusal(fp(8), ip("192.0.2.1"), c.now());  // address: 20 s
    cd.register_refusal(fp(8), ip("192.0.2.1"), c.now());  // address: 40 s
    cd.register_refusal(fp(1), std::nullopt, c.now());     // device: 10 s
    EXPECT_EQ(cd.remaining(fp(1), ip("192.0.2.1"), c.now()), std::optional<Duration>(40s));
}

TEST(Cooldowns, ClearForgetsBothKeys) {
    FakeClock c;
    Cooldowns cd(10s);
    cd.register_refusal(fp(1), ip("192.0.2.1"), c.now());
    cd.clear(fp(1), ip("192.0.2.1"));
    EXPECT_EQ(cd.remaining(fp(1), ip("192.0.2.1"), c.now()), std::nullopt);
    cd.register_refusal(fp(1), std::nullopt, c.now());
    EXPECT_EQ(cd.remaining(fp(1), std::nullopt, c.now()), std::optional<Duration>(10s));  // strikes forgotten
}

TEST(Cooldowns, FullMapPrunesOldEntriesOrSkipsNewKeys) {
    FakeClock c;
    Cooldowns cd(10s);
    for (std::size_t i = 0; i < Cooldowns::kCap; ++i) {
        Fingerprint f{};
        f[0] = static_cast<std::uint8_t>(i);
        f[1] = static_cast<std::uint8_t>(i >> 8);
        cd.register_refusal(f, std::nullopt, c.now());
    }
    cd.register_refusal(fp(0xEE), std::nullopt, c.now());
    EXPECT_EQ(cd.remaining(fp(0xEE), std::nullopt, c.now()), std::nullopt);
    c.advance(600s);
    cd.register_refusal(fp(0xEE), std::nullopt, c.now());
    EXPECT_TRUE(cd.remaining(fp(0xEE), std::nullopt, c.now()));
    EXPECT_EQ(cd.size(), 1u);
}

TEST(FloodGuard, FiveBadEndingsLockAndEscalate) {
    FakeClock c;
    FloodGuard g(600s, 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(g.remaining(c.now()), std::nullopt);
        g.record(c.now());
        if (i < 4) c.advance(100s);
    }
    EXPECT_EQ(g.remaining(c.now()), std::optional<Duration>(600s));
    c.advance(100s);
    g.record(c.now());  // during the lock: not counted
    c.advance(500s);
    EXPECT_EQ(g.remaining(c.now()), std::nullopt);
    for (int i = 0; i < 5; ++i) g.record(c.now());
    EXPECT_EQ(g.remaining(c.now()), std::optional<Duration>(1200s));
    // Two hours after that lock ended the next one is back to one window.
    c.advance(1200s + 7200s);
    for (int i = 0; i < 5; ++i) g.record(c.now());
    EXPECT_EQ(g.remaining(c.now()), std::optional<Duration>(600s));
}

TEST(FloodGuard, OldEventsFallOutOfTheWindow) {
    FakeClock c;
    FloodGuard g(600s, 5);
    for (int i = 0; i < 4; ++i) g.record(c.now());
    c.advance(600s);
    g.record(c.now());
    EXPECT_EQ(g.remaining(c.now()), std::nullopt);
}

TEST(FloodGuard, ReportsAtMostOncePerMinuteAndAgainAfterANewLock) {
    FakeClock c;
    FloodGuard g(600s, 5);
    for (int i = 0; i < 5; ++i) g.record(c.now());
    EXPECT_TRUE(g.should_report(c.now()));
    c.advance(30s);
    EXPECT_FALSE(g.should_report(c.now()));
    c.advance(30s);
    EXPECT_TRUE(g.should_report(c.now()));
    c.advance(600s);
    for (int i = 0; i < 5; ++i) g.record(c.now());
    EXPECT_TRUE(g.should_report(c.now()));
}

TEST(FloodGuard, ZeroWindowOrThresholdNeverLocks) {
    FakeClock c;
    FloodGuard a(0s, 5), b(600s, 0);
    for (int i = 0; i < 20; ++i) {
        a.record(c.now());
        b.record(c.now());
    }
    EXPECT_EQ(a.remaining(c.now()), std::nullopt);
    EXPECT_EQ(b.remaining(c.now()), std::nullopt);
}

}  // namespace
