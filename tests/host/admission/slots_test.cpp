#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>

#include "testing/fake_clock.hpp"
#include "host/admission/consent_slot.hpp"
#include "host/admission/handshake_slots.hpp"

using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

using namespace std::chrono_literals;
using ryn::base::Duration;
using ryn::base::Instant;

const Instant t0{std::chrono::hours(1)};

HandshakeSlot take(HandshakeSlots& slots, const char* address) {
    auto s = slots.try_take(ip(address), false);
    EXPECT_TRUE(s) << address;
    return s ? std::move(*s) : HandshakeSlot{};
}

// Draws as the product does, from a generator seeded by the test.
SlotDraw seeded_draw(std::uint64_t seed) {
    auto gen = std::make_shared<std::mt19937_64>(seed);
    return [gen](std::uint64_t bound) { return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(*gen); };
}
// Always the first of those drawn from (in the order they came).
SlotDraw first_draw() {
    return [](std::uint64_t) { return std::uint64_t{0}; };
}

// Which attempts gave way when `run` (given a draw, returning its attempts in the order they came)
// is played with many seeds: every attempt that may give way, and only those, shows up.
template <class Run>
std::set<int> who_may_give_way(Run run) {
    std::set<int> out;
    for (std::uint64_t seed = 1; seed <= 64; ++seed) {
        std::vector<HandshakeSlot> held = run(seeded_draw(seed));
        for (std::size_t i = 0; i < held.size(); ++i)
            if (held[i].gave_way()) out.insert(static_cast<int>(i));
    }
    return out;
}

// A source at its share gets a place only by one of its own unproven attempts giving way (one
// still in its handshake before an older one waiting for its Hello), and never when all of its
// attempts proved themselves.
TEST(HandshakeSlots, ASourceAtItsShareReplacesItsOwnAttempt) {
    auto slots = HandshakeSlots::create(32, 4, first_draw());
    std::vector<HandshakeSlot> held;
    for (int i = 0; i < 4; ++i) held.push_back(take(*slots, "192.0.2.7"));
    held[0].handshake_done();  // waits for its Hello: goes after the younger ones still in their handshake
    auto other = take(*slots, "192.0.2.8");
    held.push_back(take(*slots, "192.0.2.7"));
    EXPECT_TRUE(held[1].gave_way());
    EXPECT_FALSE(held[0].gave_way());
    EXPECT_EQ(slots->count_for(ip("192.0.2.7")), 4u);
    EXPECT_EQ(slots->total(), 5u);
    for (auto& s : held) s.proven();
    EXPECT_FALSE(slots->try_take(ip("192.0.2.7"), false));
    EXPECT_FALSE(other.gave_way());
    held.pop_back();
    EXPECT_EQ(slots->count_for(ip("192.0.2.7")), 3u);
    held[1].release();  // already gone: nothing is given back twice
    EXPECT_EQ(slots->total(), 4u);
}

// With every place taken, the attempt that gives way is one being refused, if any; else it comes
// from a network holding more places than the newcomer's own network (IPv4 /24, IPv6 /64) or, in
// the newcomer's own network, from a source holding more than the newcomer's own source; of
// those, from the ones that did the least of their own work (in the handshake, before a handshake
// finished a moment ago, before a Hello being checked); proven ones never. Between those, the
// draw decides: the network or source holding the most is no surer to go than another.
TEST(HandshakeSlots, AFullTableGivesWayFromThoseThatDidTheLeastWork) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> holders;  // address, attempts (in this order)
        std::vector<int> silent;                           // indices (in taking order) waiting for their Hello
        std::vector<int> checking;                         // whose Hello is being checked
        std::vector<int> proven;
        std::vector<int> refusing;                         // being refused (after the above)
        const char* newcomer;
        std::set<int> may_give_way;                        // none: the newcomer is refused
    };
    const Case cases[] = {
        {"any network holding more than the newcomer's", {{"10.0.0.1", 2}, {"10.0.0.2", 3}, {"10.0.1.3", 4}}, {}, {}, {}, {},
         "10.9.9.9", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"in its handshake before one that finished it a moment ago", {{"10.0.0.1", 4}, {"10.0.0.2", 4}}, {0}, {}, {}, {},
         "10.9.9.9", {1, 2, 3, 4, 5, 6, 7}},
        {"waiting for its Hello before one whose Hello is being checked", {{"10.0.0.1", 4}, {"10.0.0.2", 4}},
         {6}, {0, 1, 2, 3, 4, 5, 7}, {}, {}, "10.9.9.9", {6}},
        {"one being refused goes first, from any source, proven or not", {{"10.0.0.1", 4}, {"10.9.9.9", 2}}, {}, {}, {4, 5}, {5},
         "10.9.9.9", {5}},
        {"proven attempts are passed over", {{"10.0.0.1", 4}, {"10.0.0.2", 4}}, {}, {}, {4, 5, 6, 7}, {}, "10.9.9.9", {0, 1, 2, 3}},
        {"nobody in a network holding no more than the newcomer's", {{"10.0.0.1", 2}, {"10.0.1.2", 2}, {"10.9.9.9", 4}}, {}, {},
         {}, {}, "10.9.9.9", {}},
        {"in its own network, any source holding more than the newcomer's",
         {{"10.0.0.1", 4}, {"10.0.0.2", 2}, {"10.0.1.1", 2}}, {}, {}, {}, {}, "10.0.0.3", {0, 1, 2, 3, 4, 5}},
        {"an even table refuses a source already holding as much",
         {{"10.0.0.1", 2}, {"10.0.1.2", 2}, {"10.0.2.3", 2}, {"10.0.3.4", 2}}, {}, {}, {}, {}, "10.0.3.4", {}},
        {"each IPv6 /64 is a network of its own",
         {{"2001:db8:1:1::1", 2}, {"2001:db8:1:1::2", 2}, {"2001:db8:1:2::1", 1}, {"2001:db8:2:1::1", 1}},
         {}, {}, {}, {}, "2001:db8:1:2::7", {0, 1, 2, 3}},
        {"everyone proven", {{"10.0.0.1", 8}}, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7}, {}, "10.9.9.9", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int total = 0;
        for (const auto& h : c.holders) total += h.second;
        const auto gone = who_may_give_way([&](SlotDraw draw) {
            auto slots = HandshakeSlots::create(static_cast<std::uint64_t>(total), 8, std::move(draw));
            std::vector<HandshakeSlot> held;
            for (const auto& h : c.holders)
                for (int i = 0; i < h.second; ++i) held.push_back(take(*slots, h.first));
            for (int i : c.silent) held[static_cast<std::size_t>(i)].handshake_done();
            for (int i : c.checking) {
                held[static_cast<std::size_t>(i)].handshake_done();
                held[static_cast<std::size_t>(i)].hello_read();
            }
            for (int i : c.proven) held[static_cast<std::size_t>(i)].proven();
            int ended = 0;
            for (int i : c.refusing) held[static_cast<std::size_t>(i)].refusing([&] { ++ended; });
            if (c.refusing.empty())
                for (auto& h : held) h.on_give_way([&] { ++ended; });
            auto taken = slots->try_take(direct_source(ip(c.newcomer)), true, SocketAddress(ip(c.newcomer), 7));
            EXPECT_EQ(taken.slot.has_value(), !c.may_give_way.empty());
            EXPECT_EQ(taken.gave_way.has_value(), !c.may_give_way.empty());
            EXPECT_EQ(ended, c.may_give_way.empty() ? 0 : 1);
            EXPECT_EQ(slots->total(), static_cast<std::uint64_t>(total));
            return held;
        });
        EXPECT_EQ(gone, c.may_give_way);
    }
}

// What a stranger chooses buys no rank among attempts that have proved nothing: how late it
// answered the Retry, whether it is still in its handshake or silent after it, its address, its
// place in the order of arrival. Work it did (a handshake finished a moment ago, a Hello being
// checked) does. (How long its network has held places weighs in the draw: see below.)
TEST(HandshakeSlots, WhatAStrangerChoosesBuysNoRank) {
    struct Held {
        const char* address;
        Duration at;          // when it came, after t0
        Duration round_trip;  // how long it took to answer the Retry
        std::optional<Duration> handshake_done;  // when its handshake finished, after t0
        bool hello = false;                      // its Hello is being checked
    };
    struct Case {
        const char* name;
        std::vector<Held> held;
        Duration newcomer_at;
        std::set<int> may_give_way;
    };
    const Case cases[] = {
        {"a late answer to the Retry keeps no place: near or far, either may go",
         {{"10.0.1.1", 100ms, 500ms, std::nullopt, false}, {"10.0.2.1", 100ms, 1ms, std::nullopt, false}}, 200ms, {0, 1}},
        {"nor does an early one", {{"10.0.1.1", 100ms, 1ms, std::nullopt, false}, {"10.0.2.1", 100ms, 500ms, std::nullopt, false}}, 200ms, {0, 1}},
        {"the first to come is no surer to go than the next", {{"10.0.1.1", 0ms, 0ms, std::nullopt, false}, {"10.0.2.1", 0ms, 0ms, std::nullopt, false}}, 1ms, {0, 1}},
        {"nor the lowest address, nor the highest", {{"10.0.200.1", 0ms, 0ms, std::nullopt, false}, {"10.0.3.1", 0ms, 0ms, std::nullopt, false}}, 1ms, {0, 1}},
        {"silent after its handshake for longer than a Hello takes: merely holding, like one in it",
         {{"10.0.1.1", 0ms, 10ms, 0ms, false}, {"10.0.2.1", 0ms, 10ms, std::nullopt, false}}, kHelloGrace + 20ms, {0, 1}},
        {"a handshake finished a moment ago ranks above merely holding",
         {{"10.0.1.1", 0ms, 10ms, 0ms, false}, {"10.0.2.1", 0ms, 10ms, std::nullopt, false}}, kHelloGrace + 20ms - 1ms, {1}},
        {"however late it answered the Retry",
         {{"10.0.1.1", 0ms, 900ms, std::nullopt, false}, {"10.0.2.1", 0ms, 1ms, 0ms, false}}, 10ms, {0}},
        {"a Hello being checked ranks above a handshake finished",
         {{"10.0.1.1", 0ms, 0ms, 0ms, true}, {"10.0.2.1", 0ms, 0ms, 0ms, false}}, 1ms, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gone = who_may_give_way([&](SlotDraw draw) {
            auto slots = HandshakeSlots::create(c.held.size(), 4, std::move(draw));
            std::vector<HandshakeSlot> held;
            for (const Held& h : c.held) {
                auto t = slots->try_take({direct_source(ip(h.address)), true, SocketAddress(ip(h.address), 7), t0 + h.at, h.round_trip});
                EXPECT_TRUE(t.slot);
                held.push_back(t.slot ? std::move(*t.slot) : HandshakeSlot{});
            }
            for (std::size_t i = 0; i < c.held.size(); ++i) {
                if (c.held[i].handshake_done) held[i].handshake_done(t0 + *c.held[i].handshake_done);
                if (c.held[i].hello) held[i].hello_read();
            }
            EXPECT_TRUE(slots->try_take({direct_source(ip("10.0.99.1")), true, SocketAddress(ip("10.0.99.1"), 7),
                                         t0 + c.newcomer_at, {}}).slot);
            return held;
        });
        EXPECT_EQ(gone, c.may_give_way);
    }
}

// Between equals the draw is weighted by the square of each one's network's share of the places,
// taken and held over the recent past: with the table even now, the attempt of a network that
// has held its place for seconds goes far more often than the one that has just come; each place
// of a network that took two places is four times as likely to go as that of one that took one.
TEST(HandshakeSlots, TheDrawIsWeightedByTheNetworksShareOfThePlaces) {
    int newcomer_went = 0, old_went = 0;
    int two_went = 0, one_went = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        auto slots = HandshakeSlots::create(2, 4, seeded_draw(seed));
        auto old = slots->try_take({direct_source(ip("10.0.1.1")), true, SocketAddress(ip("10.0.1.1"), 7), t0, {}});
        auto fresh = slots->try_take({direct_source(ip("10.0.2.1")), true, SocketAddress(ip("10.0.2.1"), 7), t0 + 5s, {}});
        ASSERT_TRUE(old.slot && fresh.slot);
        ASSERT_TRUE(slots->try_take({direct_source(ip("10.0.3.1")), true, SocketAddress(ip("10.0.3.1"), 7), t0 + 5s, {}}).slot);
        newcomer_went += fresh.slot->gave_way();
        old_went += old.slot->gave_way();

        auto even = HandshakeSlots::create(3, 4, seeded_draw(seed));
        std::vector<HandshakeSlot> held;
        for (const char* a : {"10.0.1.1", "10.0.1.2", "10.0.2.1"}) held.push_back(take(*even, a));
        ASSERT_TRUE(even->try_take(ip("10.0.3.1"), false));
        two_went += held[0].gave_way() || held[1].gave_way();
        one_went += held[2].gave_way();
    }
    EXPECT_EQ(newcomer_went + old_went, 400);
    EXPECT_LT(newcomer_went, 80);
    EXPECT_EQ(two_went + one_went, 400);
    // Within the network drawn, each source weighs its own share: a viewer sharing its /24 with a
    // neighbour that took three places is not taken for the neighbour.
    int lone_went = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        auto shared = HandshakeSlots::create(4, 4, seeded_draw(seed));
        std::vector<HandshakeSlot> held;
        for (const char* a : {"10.0.1.1", "10.0.1.1", "10.0.1.1", "10.0.1.2"}) held.push_back(take(*shared, a));
        ASSERT_TRUE(shared->try_take(ip("10.0.3.1"), false));
        lone_went += held[3].gave_way();
    }
    EXPECT_LT(lone_went, 40);  // one in 28 by weight; one in four were it drawn by network alone
    // Eight to one in weight (two places weighing four each, one weighing one).
    EXPECT_GT(two_went, 300);
    EXPECT_GT(one_went, 30);
}

// In a table of two places, after `history` (played with a function taking a place from an
// address at a time) the viewer (10.0.1.1) and a stranger on its first attempt from another
// network take the two places at `when`, and a third address comes: how often each gave way,
// over 400 seeded draws.
struct Odds {
    int viewer_went = 0;
    int stranger_went = 0;
};
using TakeAt = std::function<HandshakeSlots::Taken(const char*, Instant)>;
Odds viewer_against_stranger(const std::function<void(const TakeAt&)>& history, Instant when) {
    Odds odds;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        auto slots = HandshakeSlots::create(2, 4, seeded_draw(seed));
        const TakeAt at = [&](const char* a, Instant t) {
            return slots->try_take({direct_source(ip(a)), true, SocketAddress(ip(a), 7), t, {}});
        };
        history(at);
        auto viewer = at("10.0.1.1", when);
        auto stranger = at("10.0.2.1", when);
        EXPECT_TRUE(viewer.slot && stranger.slot);
        EXPECT_TRUE(at("10.0.3.1", when).slot);
        if (!viewer.slot || !stranger.slot) return odds;
        odds.viewer_went += viewer.slot->gave_way();
        odds.stranger_went += stranger.slot->gave_way();
    }
    EXPECT_EQ(odds.viewer_went + odds.stranger_went, 400);
    return odds;
}

// A viewer that came back again and again, each attempt proving itself after a handshake of half
// a second, weighs no more in the draw than a stranger on its first attempt.
TEST(HandshakeSlots, AViewerThatKeepsComingBackIsNotTakenForAFlood) {
    const Odds odds = viewer_against_stranger(
        [](const TakeAt& at) {
            for (int visit = 0; visit < 5; ++visit) {
                const Instant start = t0 + std::chrono::seconds(visit);
                auto v = at("10.0.1.1", start);
                ASSERT_TRUE(v.slot);
                v.slot->handshake_done(start + 500ms);
                v.slot->proven();  // its session runs a while, then ends
            }
        },
        t0 + 5s);
    // Even odds (one in 36 were its five visits held against it).
    EXPECT_GT(odds.viewer_went, 150);
    EXPECT_GT(odds.stranger_went, 150);
}

// A neighbour in the viewer's /24 took eight places and let them go: drawn against a stranger's
// first attempt from another network, the viewer carries its own part of its network's weight,
// not the neighbour's, and the odds are about even.
TEST(HandshakeSlots, AViewerIsNotTakenForTheNeighbourThatFloodedItsNetwork) {
    const Odds odds = viewer_against_stranger(
        [](const TakeAt& at) {
            for (int k = 0; k < 8; ++k) ASSERT_TRUE(at("10.0.1.50", t0 + std::chrono::milliseconds(100 * k)).slot);
        },
        t0 + 1s);
    // About 60 to 40 (were the neighbour's weight the viewer's, 80 to 1).
    EXPECT_LT(odds.viewer_went, 300);
    EXPECT_GT(odds.stranger_went, 100);
}

// Strangers from 64 networks hold every place: at 128 attempts a second, each answering the Retry
// late and going silent, or churning at 1,024 a second. The owner's attempt comes from a network
// of its own after ten seconds of it and needs its handshake time (near: 20 ms, far: 500 ms)
// before it has done anything. It is far less likely to give way than the strangers' attempts,
// whose networks have held places all along: it gets through in most tries, near and far.
// A viewer alone in its handshake in its /24, every other place held by networks holding one
// each: its neighbour, which has flooded the host from that /24 and let go, comes again. The only
// place it could take is the viewer's (one place each way); it is weighed against the viewer
// instead of taking it outright, and is the one refused nearly always. Turned around, the viewer
// coming while the neighbour holds a place gets in nearly always.
TEST(HandshakeSlots, ANeighbourThatKeepsComingDoesNotPushOutAViewerInItsNetwork) {
    int viewer_went = 0, viewer_refused = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        for (const bool neighbour_comes : {true, false}) {
            auto slots = HandshakeSlots::create(4, 4, seeded_draw(seed));
            const auto at = [&](const char* a, Instant t) {
                return slots->try_take({direct_source(ip(a)), true, SocketAddress(ip(a), 7), t, {}});
            };
            for (int k = 0; k < 8; ++k) {
                auto flood = at("10.0.1.50", t0 + std::chrono::milliseconds(100 * k));
                ASSERT_TRUE(flood.slot);
            }
            std::vector<HandshakeSlot> held;
            for (const char* a : {"10.0.2.1", "10.0.3.1", "10.0.4.1"}) held.push_back(std::move(*at(a, t0 + 1s).slot));
            auto first = at(neighbour_comes ? "10.0.1.1" : "10.0.1.50", t0 + 1s);
            ASSERT_TRUE(first.slot);
            auto second = at(neighbour_comes ? "10.0.1.50" : "10.0.1.1", t0 + 1s);
            for (const auto& h : held) EXPECT_FALSE(h.gave_way());
            if (neighbour_comes) {
                viewer_went += first.slot->gave_way();
                EXPECT_EQ(first.slot->gave_way(), second.slot.has_value());
            } else {
                viewer_refused += !second.slot;
                EXPECT_EQ(first.slot->gave_way(), second.slot.has_value());
            }
        }
    }
    // About one in a hundred by weight (every time, were the trade not weighed).
    EXPECT_LT(viewer_went, 40);
    EXPECT_LT(viewer_refused, 40);
}

struct FloodCase {
    const char* name;
    double per_second;
    Duration late;  // the least lateness of the strangers' answers to the Retry (up to 400 ms more)
    Duration handshake;
};
// One test per flood: each plays half a million attempts, which the sanitizer build takes most of
// a minute to play, so that no one of them comes near the time a test may take on a loaded machine.
class StrangersFromManyNetworks : public ::testing::TestWithParam<FloodCase> {};

TEST_P(StrangersFromManyNetworks, DoNotLockTheOwnerOut) {
    const FloodCase& c = GetParam();
    std::vector<IpAddress> addresses;
    for (int n = 0; n < 64; ++n) addresses.push_back(ip(("10.0." + std::to_string(n) + ".1").c_str()));
    int through = 0;
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        auto slots = HandshakeSlots::create(32, 4, seeded_draw(seed));
        std::deque<HandshakeSlot> strangers;
        int k = 0;
        const auto stranger = [&](Instant at) {
            const IpAddress& address = addresses[static_cast<std::size_t>(k % 64)];
            const Duration late = c.late + Duration(std::chrono::milliseconds(c.late > 1ms ? k * 37 % 400 : 0));
            ++k;
            auto t = slots->try_take({direct_source(address), true, SocketAddress(address, 7), at, late});
            if (t.slot) strangers.push_back(std::move(*t.slot));
            while (!strangers.empty() && strangers.front().gave_way()) strangers.pop_front();
            // The host ends an attempt silent for its ten seconds; none lives that long here.
            while (strangers.size() > 256) strangers.pop_front();
        };
        const Duration gap = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / c.per_second));
        Instant now = t0;
        for (; now < t0 + 10s; now = ryn::base::plus(now, gap)) stranger(now);
        auto owner = slots->try_take({direct_source(ip("192.0.2.1")), true, SocketAddress(ip("192.0.2.1"), 7), now,
                                      c.handshake});
        ASSERT_TRUE(owner.slot);
        const Instant done = ryn::base::plus(now, c.handshake);
        for (now = ryn::base::plus(now, gap); now < done; now = ryn::base::plus(now, gap)) stranger(now);
        if (!owner.slot->gave_way()) ++through;
    }
    std::cout << "[ figures ] " << c.name << ": the owner got through " << through << " of 50" << std::endl;
    EXPECT_GE(through, 40);
}

INSTANTIATE_TEST_SUITE_P(HandshakeSlots, StrangersFromManyNetworks,
                         ::testing::Values(FloodCase{"late_answers_to_the_Retry_near", 128, 500ms, 20ms},
                                           FloodCase{"late_answers_to_the_Retry_far", 128, 500ms, 500ms},
                                           FloodCase{"fast_churn_near", 1024, 1ms, 20ms},
                                           FloodCase{"fast_churn_far", 1024, 1ms, 500ms}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// An attempt told to give way before it set how it ends is ended as soon as it does.
TEST(HandshakeSlots, AnAttemptThatAlreadyGaveWayEndsAtOnce) {
    auto slots = HandshakeSlots::create(1, 4);
    auto first = take(*slots, "192.0.2.1");
    auto second = take(*slots, "192.0.2.2");
    EXPECT_TRUE(first.gave_way());
    bool ended = false, refusal_ended = false;
    first.on_give_way([&] { ended = true; });
    EXPECT_TRUE(ended);
    first.refusing([&] { refusal_ended = true; });
    EXPECT_TRUE(refusal_ended);
    first.release();
    EXPECT_EQ(slots->total(), 1u);
}

// An attempt that has proven itself (a known device whose handshake is complete) before its own
// task said so is asked before it is made to give way: it is made proven and another gives way;
// one that has not, or is being refused, gives way as before.
TEST(HandshakeSlots, AnAttemptThatProvedItselfMeanwhileIsAskedBeforeItGivesWay) {
    auto slots = HandshakeSlots::create(3, 4, first_draw());
    auto owner = take(*slots, "192.0.2.1");  // the oldest: it would go first
    auto stranger = take(*slots, "192.0.2.2");
    auto refused = take(*slots, "192.0.2.3");
    int asked = 0;
    bool owner_ended = false;
    owner.on_give_way([&] { owner_ended = true; });
    owner.proven_if([&] { ++asked; return true; });
    stranger.proven_if([] { return false; });
    refused.proven_if([] { return true; });
    bool refused_ended = false;
    refused.refusing([&] { refused_ended = true; });  // a refusal is final, whatever it proved

    auto first = take(*slots, "198.51.100.1");
    EXPECT_TRUE(refused_ended);
    EXPECT_TRUE(refused.gave_way());
    auto second = take(*slots, "198.51.100.2");
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(owner.gave_way());
    EXPECT_FALSE(owner_ended);
    EXPECT_TRUE(stranger.gave_way());
    // Now proven, the owner's attempt is never asked again and never gives way.
    auto third = slots->try_take(ip("198.51.100.3"), false);
    EXPECT_TRUE(third);
    EXPECT_FALSE(owner.gave_way());
    EXPECT_EQ(asked, 1);
}

TEST(HandshakeSlots, ExemptAddressesAreNotHeldToTheShareButGiveWayFirst) {
    auto slots = HandshakeSlots::create(32, 4, first_draw());
    std::vector<HandshakeSlot> held;
    for (int i = 0; i < 32; ++i) {
        auto s = slots->try_take(ip("192.0.2.50"), true);
        ASSERT_TRUE(s) << i;
        held.push_back(std::move(*s));
    }
    EXPECT_EQ(slots->count_for(ip("192.0.2.50")), 32u);
    EXPECT_TRUE(slots->try_take(ip("198.51.100.1"), false));
    EXPECT_TRUE(held.front().gave_way());
}

TEST(HandshakeSlots, ZeroLimitsBehaveAsOneAndReleaseIsIdempotent) {
    auto slots = HandshakeSlots::create(0, 0);
    auto s = slots->try_take(ip("192.0.2.1"), false);
    ASSERT_TRUE(s);
    s->proven();
    EXPECT_FALSE(slots->try_take(ip("192.0.2.2"), false));
    s->release();
    s->release();
    EXPECT_EQ(slots->total(), 0u);
    EXPECT_TRUE(slots->try_take(ip("192.0.2.2"), false));
}

// IPv4-mapped addresses count as the IPv4 address; IPv6 counts per /64.
TEST(Addresses, MappedAddressesShareTheIPv4KeyAndIPv6CountsPerSlash64) {
    EXPECT_EQ(normalize_address(ip("::ffff:192.0.2.7")), ip("192.0.2.7"));
    EXPECT_TRUE(normalize_address(ip("::192.0.2.7")).is_v6());
    EXPECT_EQ(direct_source(ip("2001:db8:1:2:aaaa::1")), direct_source(ip("2001:db8:1:2:bbbb::9")));
    EXPECT_NE(direct_source(ip("2001:db8:1:2::1")), direct_source(ip("2001:db8:1:3::1")));
    auto slots = HandshakeSlots::create(32, 1);
    auto a = slots->try_take(normalize_address(ip("::ffff:192.0.2.7")), false);
    EXPECT_TRUE(a);
    a->proven();
    EXPECT_FALSE(slots->try_take(normalize_address(ip("192.0.2.7")), false));
    EXPECT_TRUE(slots->try_take(normalize_address(ip("::192.0.2.7")), false));
}

std::optional<std::uint8_t> receive_now(ConsentReceiver& r) {
    asio::io_context io;
    std::optional<std::uint8_t> got;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        got = co_await r.receive();
        done = true;
    }, asio::detached);
    io.run();
    EXPECT_TRUE(done);
    return got;
}

TEST(ConsentSlot, AnswerReachesTheWaitingSide) {
    PendingConsentSlot slot;
    auto rx = slot.open(1);
    EXPECT_FALSE(slot.answer(2, 0));  // stale id: the current request keeps waiting
    EXPECT_EQ(slot.pending_id(), std::optional<std::uint64_t>(1));
    EXPECT_TRUE(slot.answer(1, 0));
    EXPECT_EQ(receive_now(rx), std::optional<std::uint8_t>(0));
    EXPECT_FALSE(slot.answer(1, 0));  // already answered
}

TEST(ConsentSlot, CancelRefusesAndDroppedSenderReadsAsNothing) {
    PendingConsentSlot slot;
    auto rx = slot.open(5);
    slot.cancel();
    EXPECT_EQ(receive_now(rx), std::optional<std::uint8_t>(1));

    auto rx2 = slot.open(6);
    slot.clear(6);
    EXPECT_EQ(receive_now(rx2), std::nullopt);
}

TEST(ConsentSlot, LateAnswerAfterTheReceiverClosedFails) {
    PendingConsentSlot slot;
    auto rx = slot.open(7);
    rx.close();
    EXPECT_FALSE(slot.answer(7, 0));
}

}  // namespace
