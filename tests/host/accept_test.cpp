#include <gtest/gtest.h>

#include "host/engine.hpp"
#include "testing/virtual_clock.hpp"

using namespace std::chrono_literals;
using namespace ryn::host;
using namespace ryn::host::admission;
using Action = AttemptDecision::Action;

namespace {

SocketAddress at(const char* ip, unsigned short port = 5000) { return SocketAddress(asio::ip::make_address(ip), port); }

struct AcceptTest : ::testing::Test {
    std::shared_ptr<ryn::testing::VirtualTaskClock> clock = std::make_shared<ryn::testing::VirtualTaskClock>();
    std::shared_ptr<HostShared> shared;
    std::vector<AttemptDecision> held;

    void SetUp() override {
        HostConfig c;
        c.clock = clock;
        shared = std::make_shared<HostShared>(std::move(c), nullptr);
    }
    AttemptDecision take(const char* ip, bool validated = true) { return decide_attempt(*shared, at(ip), validated); }
    void fill(int n, const char* prefix = "10.0.0.") {
        for (int i = 0; i < n; ++i) {
            auto d = take((prefix + std::to_string(i / 4 + 1)).c_str());
            ASSERT_EQ(d.action, Action::admit) << i;
            held.push_back(std::move(d));
        }
    }
};

TEST_F(AcceptTest, UnvalidatedAttemptsGetARetryOnceHalfTheSlotsAreTaken) {
    fill(15);
    EXPECT_EQ(take("192.0.2.1", false).action, Action::admit);  // 15 held: taken
    fill(1, "10.9.9.");
    EXPECT_EQ(take("192.0.2.2", false).action, Action::retry);  // 16 held
    EXPECT_EQ(take("192.0.2.2", true).action, Action::admit);   // validated: slot if free
}

TEST_F(AcceptTest, FullTableRefusesAndReportsAtMostEveryTenSeconds) {
    fill(32);
    auto a = take("192.0.2.1");
    EXPECT_EQ(a.action, Action::refuse);
    EXPECT_TRUE(a.report_too_many);
    clock->advance(9s);
    EXPECT_FALSE(take("192.0.2.1").report_too_many);
    clock->advance(1s);
    EXPECT_TRUE(take("192.0.2.1").report_too_many);
}

TEST_F(AcceptTest, FourPerAddressAndRelaysCountOnlyInTheTotal) {
    for (int i = 0; i < 4; ++i) held.push_back(take("::ffff:192.0.2.7"));
    EXPECT_EQ(take("192.0.2.7").action, Action::refuse);   // the same address in IPv4 form
    EXPECT_EQ(take("::192.0.2.7").action, Action::admit);  // an address of its own

    shared->register_relay_address(at("::ffff:198.51.100.9", 4000));
    const auto before = shared->relay_activity()->get();
    for (int i = 0; i < 6; ++i) {
        auto d = decide_attempt(*shared, at("198.51.100.9", 4000), true);
        EXPECT_EQ(d.action, Action::admit) << i;  // exempt: no per-address limit
        held.push_back(std::move(d));
    }
    EXPECT_EQ(shared->relay_activity()->get(), before + 6);
    EXPECT_EQ(shared->handshake_slots().count_for(asio::ip::make_address("198.51.100.9")), 0u);
    // The relay's attempts still count in the limiter's global window (exempt only per address).
    auto g = shared->limiter().begin_for_address(asio::ip::make_address("198.51.100.9"));
    EXPECT_TRUE(std::holds_alternative<ryn::host::admission::AttemptGuard>(g));
}

TEST_F(AcceptTest, RegistryOperations) {
    ryn::identity::Fingerprint a{}, b{};
    a.fill(1);
    b.fill(2);
    shared->policy().replace_allowlist(ryn::identity::FingerprintSet{a, b});
    shared->policy().replace_denylist({b});
    EXPECT_TRUE(shared->is_known_device(a));
    EXPECT_FALSE(shared->is_known_device(b));  // allowed and blocked: blocked wins
    shared->remember_device(b);
    EXPECT_TRUE(shared->is_known_device(b));

    for (int i = 0; i < 10; ++i) shared->register_relay_address(at("203.0.113.1", static_cast<unsigned short>(i + 1)));
    shared->register_relay_address(at("203.0.113.1", 1));
    EXPECT_EQ(shared->relay_address_count(), 8u);
    EXPECT_TRUE(shared->is_relayed_address(at("::ffff:203.0.113.1", 1)));
    EXPECT_FALSE(shared->is_relayed_address(at("203.0.113.1", 9)));  // the ninth was not recorded

    ASSERT_EQ(shared->sessions().claim_for_request(7), SessionRegistry::Claim::taken);
    shared->sessions().release_request(6);  // an old request leaves the newer one alone
    EXPECT_EQ(shared->sessions().pending_request(), std::optional<std::uint64_t>(7));
    shared->sessions().release_request(7);
    EXPECT_TRUE(shared->sessions().idle());
}

}  // namespace
