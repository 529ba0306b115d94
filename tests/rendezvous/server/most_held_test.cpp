// Which party gives way when places run out: the one holding the most; between equals a draw,
// never the address.

#include "rendezvous/server/most_held.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ryn::rendezvous::server {
namespace {

using asio::ip::make_address;

std::vector<asio::ip::address> places(const std::vector<std::pair<std::string, int>>& held) {
    std::vector<asio::ip::address> out;
    for (const auto& [party, n] : held) {
        for (int i = 0; i < n; ++i) out.push_back(make_address(party));
    }
    return out;
}

// The engine sits behind a shared_ptr so that copies of the returned function continue one
// sequence instead of each replaying it from the seed. The result lies in 0 to n - 1; n must not
// be 0, because n - 1 would wrap round to the largest value.
RandomBelow seeded(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(*engine); };
}

// A draw that must not be needed.
RandomBelow no_draw() {
    return [](std::uint32_t) -> std::uint32_t {
        // ADD_FAILURE marks the test as failed but lets it run on, so a value must still be
        // returned, and 0 is in range for a draw among at least one.
        ADD_FAILURE() << "drawn where one party held the most";
        return 0;
    };
}

TEST(MostHeld, ThePartyHoldingTheMostGivesWayWhateverItsAddress) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> held;
        std::string own, gives_way;
    };
    // In the third row all hold 2 places and the newcomer's own party is among them, so it gives
    // way without a draw. In the fourth its party holds 1 against 2, and the larger one gives way
    // instead.
    const std::vector<Case> cases = {
        {"the lowest holds the most", {{"127.0.96.0", 3}, {"127.100.0.0", 1}, {"127.250.96.0", 2}}, "10.0.0.0", "127.0.96.0"},
        {"the highest holds the most", {{"127.0.96.0", 1}, {"127.100.0.0", 2}, {"127.250.96.0", 3}}, "10.0.0.0", "127.250.96.0"},
        {"the newcomer's own among the most", {{"127.0.96.0", 2}, {"127.100.0.0", 2}, {"127.250.96.0", 2}}, "127.100.0.0",
         "127.100.0.0"},
        {"the newcomer's own below the most", {{"127.0.96.0", 1}, {"127.250.96.0", 2}}, "127.0.96.0", "127.250.96.0"},
        {"IPv6 networks", {{"2001:db8:1::", 1}, {"2001:db8:ffff::", 4}}, "2001:db8:2::", "2001:db8:ffff::"},
    };
    for (const auto& c : cases) {
        auto held = places(c.held);
        // The second pass runs on the reversed list, so an answer that depended on which party
        // came first would differ between the two.
        for (int order = 0; order < 2; ++order) {
            EXPECT_EQ(most_held(held, make_address(c.own), no_draw()), make_address(c.gives_way)) << c.what;
            std::reverse(held.begin(), held.end());
        }
    }
}

// Parties holding equally many are drawn from, each as often as the next, whatever their
// addresses and in whatever order their places were taken: the lowest address is not the one
// that always gives way, nor the highest.
TEST(MostHeld, BetweenEqualSharesADrawDecidesNotTheAddress) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> held;
        std::vector<std::string> tied;
    };
    const std::vector<Case> cases = {
        {"two /24s, one place each", {{"127.0.96.0", 1}, {"127.250.96.0", 1}}, {"127.0.96.0", "127.250.96.0"}},
        {"three tied above a smaller one",
         {{"127.0.1.0", 1}, {"127.0.96.0", 2}, {"127.100.0.0", 2}, {"127.250.96.0", 2}},
         {"127.0.96.0", "127.100.0.0", "127.250.96.0"}},
        {"IPv4 and IPv6 networks", {{"127.0.96.0", 3}, {"2001:db8::", 3}}, {"127.0.96.0", "2001:db8::"}},
    };
    constexpr int kDraws = 3000;
    for (const auto& c : cases) {
        auto held = places(c.held);
        // Fixed seeds repeat the same draws on each run with the same library, so the limits below
        // cannot fail by chance now and then.
        auto draw = seeded(20261218);
        // Shuffling has an engine of its own, so reordering the places takes nothing from the
        // sequence of draws being measured.
        std::mt19937 shuffler(7);
        std::map<asio::ip::address, int> gave_way;
        for (int i = 0; i < kDraws; ++i) {
            std::shuffle(held.begin(), held.end(), shuffler);
            ++gave_way[most_held(held, make_address("10.0.0.1"), draw)];
        }
        ASSERT_EQ(gave_way.size(), c.tied.size()) << c.what;
        // With two tied the fair share is 1500 and the limits are 1200 and 1800; with three it is
        // 1000, with 800 and 1200.
        const double fair = static_cast<double>(kDraws) / static_cast<double>(c.tied.size());
        for (const auto& party : c.tied) {
            // operator[] adds a missing party with 0, which then fails the lower limit. This
            // catches a party outside the tie taking the place of one within it, which the size
            // check alone would miss.
            const int times = gave_way[make_address(party)];
            EXPECT_GT(times, fair * 0.8) << c.what << ": " << party;
            EXPECT_LT(times, fair * 1.2) << c.what << ": " << party;
        }
    }
}

}  // namespace
}  // namespace ryn::rendezvous::server
