#include <gtest/gtest.h>

#include "host/engine.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/virtual_clock.hpp"

#include <algorithm>

using namespace std::chrono_literals;
using namespace ryn::host;
using namespace ryn::host::admission;
using Action = AttemptDecision::Action;

namespace {

SocketAddress at(const char* ip, unsigned short port = 5000) { return SocketAddress(asio::ip::make_address(ip), port); }

struct AcceptTest : ::testing::Test {
    std::shared_ptr<ryn::testing::VirtualTaskClock> clock = std::make_shared<ryn::testing::VirtualTaskClock>();
    asio::io_context io;
    std::shared_ptr<HostEventChannel> events = HostEventChannel::create(io.get_executor(), 64);
    std::shared_ptr<HostShared> shared;
    std::vector<AttemptDecision> held;

    void SetUp() override {
        HostConfig c;
        c.clock = clock;
        c.events = events;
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

// Attempts that proved themselves never give way: with all places held by them a newcomer is
// refused. Refusals of one source come as one report per 10 s carrying their count; another
// source gets a report of its own at once.
TEST_F(AcceptTest, FullTableOfProvenAttemptsRefusesAndEachSourcesRefusalsAreSummed) {
    fill(32);
    for (auto& d : held) d.slot->proven();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(take("192.0.2.1").action, Action::refuse);
    EXPECT_EQ(take("2001:db8::1").action, Action::refuse);
    EXPECT_EQ(take("2001:db8::2").action, Action::refuse);  // the same /64
    auto refused = [&] {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (auto& e : ryn::testing::drain_events(*events))
            if (auto* r = std::get_if<event::Refused>(&e.what)) {
                EXPECT_TRUE(std::holds_alternative<refusal::TooMany>(r->reason));
                out.emplace_back(r->remote.address().to_string(), r->count);
            }
        return out;
    };
    using Reports = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(refused(), (Reports{{"192.0.2.1", 1}, {"2001:db8::1", 1}}));
    clock->advance(9s);
    shared->report_summed_refusals();
    EXPECT_TRUE(refused().empty());
    clock->advance(1s);
    shared->report_summed_refusals();
    auto due = refused();
    std::sort(due.begin(), due.end());
    EXPECT_EQ(due, (Reports{{"192.0.2.1", 2}, {"2001:db8::2", 1}}));
    // Quiet for a window: the next refusal is reported at once again.
    clock->advance(10s);
    shared->report_summed_refusals();
    EXPECT_EQ(take("192.0.2.1").action, Action::refuse);
    EXPECT_EQ(refused(), (Reports{{"192.0.2.1", 1}}));
}

// A source at its share of four gets a place only by its own oldest attempt giving way; each
// relayed session is one source of its own, held to the same share.
TEST_F(AcceptTest, FourPerSourceAndEachRelayedSessionIsOneSource) {
    auto& slots = shared->handshake_slots();
    for (int i = 0; i < 4; ++i) held.push_back(take("::ffff:192.0.2.7"));
    held.push_back(take("192.0.2.7"));  // the same address in IPv4 form: one of its own gave way
    EXPECT_EQ(held.back().action, Action::admit);
    int gone = 0;
    for (int i = 0; i < 4; ++i) gone += held[static_cast<std::size_t>(i)].slot->gave_way();
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(slots.count_for(asio::ip::make_address("192.0.2.7")), 4u);
    held.push_back(take("::192.0.2.7"));  // an address of its own
    EXPECT_EQ(slots.count_for(asio::ip::make_address("::192.0.2.7")), 1u);

    shared->register_relay_address(at("::ffff:198.51.100.9", 4000));
    shared->register_relay_address(at("198.51.100.9", 4001));
    const auto before = shared->relay_activity()->get();
    for (int i = 0; i < 6; ++i) {
        auto d = decide_attempt(*shared, at("198.51.100.9", 4000), true);
        EXPECT_EQ(d.action, Action::admit) << i;
        held.push_back(std::move(d));
    }
    EXPECT_EQ(shared->relay_activity()->get(), before + 6);
    EXPECT_EQ(slots.count_for(relayed_source(at("198.51.100.9", 4000))), 4u);
    held.push_back(decide_attempt(*shared, at("198.51.100.9", 4001), true));
    EXPECT_EQ(slots.count_for(relayed_source(at("198.51.100.9", 4001))), 1u);
    EXPECT_EQ(slots.total(), 4u + 1u + 4u + 1u);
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
