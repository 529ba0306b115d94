#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/fake_clock.hpp"
#include "host/admission/consent_slot.hpp"
#include "host/admission/handshake_slots.hpp"

using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

HandshakeSlot take(HandshakeSlots& slots, const char* address) {
    auto s = slots.try_take(ip(address), false);
    EXPECT_TRUE(s) << address;
    return s ? std::move(*s) : HandshakeSlot{};
}

// A source at its share gets a place only by one of its own unproven attempts giving way (one
// still in its handshake before an older one waiting for its Hello), and never when all of its
// attempts proved themselves.
TEST(HandshakeSlots, ASourceAtItsShareReplacesItsOwnAttempt) {
    auto slots = HandshakeSlots::create(32, 4);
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
// from the network holding the most places (IPv4 /24, IPv6 /48) and only from one holding more
// than the newcomer's own network, or, in the newcomer's own network, from a source holding more
// than the newcomer's own source; then from the source holding the most; those still in their
// handshake before those that finished it a moment ago, those before those whose Hello is being
// checked, the oldest first; proven ones never.
TEST(HandshakeSlots, AFullTableGivesWayFromTheNetworkAndSourceHoldingTheMost) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> holders;  // address, attempts (in this order)
        std::vector<int> silent;                           // indices (in taking order) waiting for their Hello
        std::vector<int> checking;                         // whose Hello is being checked
        std::vector<int> proven;
        std::vector<int> refusing;                         // being refused (after the above)
        const char* newcomer;
        std::optional<int> gives_way;  // index, or none: refused
    };
    const Case cases[] = {
        {"the biggest network's biggest source's oldest", {{"10.0.0.1", 2}, {"10.0.0.2", 3}, {"10.0.1.3", 4}}, {}, {}, {}, {},
         "10.9.9.9", 2},
        {"a network holding the most, though each of its addresses holds one",
         {{"10.0.1.1", 3}, {"10.0.0.1", 1}, {"10.0.0.2", 1}, {"10.0.0.3", 1}, {"10.0.0.4", 1}}, {}, {}, {}, {}, "10.9.9.9", 3},
        {"one in its handshake before an older one that finished it a moment ago", {{"10.0.0.1", 4}, {"10.0.0.2", 4}}, {0}, {}, {}, {},
         "10.9.9.9", 1},
        {"one waiting for its Hello before one whose Hello is being checked", {{"10.0.0.1", 4}, {"10.0.0.2", 4}},
         {6}, {0, 1, 2, 3, 4, 5, 7}, {}, {}, "10.9.9.9", 6},
        {"one being refused goes first, from any source, proven or not", {{"10.0.0.1", 4}, {"10.9.9.9", 2}}, {}, {}, {4, 5}, {5},
         "10.9.9.9", 5},
        {"proven attempts are passed over", {{"10.0.0.1", 4}, {"10.0.0.2", 4}}, {}, {}, {4, 5, 6, 7}, {}, "10.9.9.9", 0},
        {"nobody in a network holding more than the newcomer's", {{"10.0.0.1", 2}, {"10.0.1.2", 2}, {"10.9.9.9", 4}}, {}, {},
         {}, {}, "10.9.9.9", std::nullopt},
        {"in its own network, a source holding more than the newcomer's", {{"10.0.0.1", 4}, {"10.0.0.2", 2}, {"10.0.1.1", 2}},
         {}, {}, {}, {}, "10.0.0.3", 0},
        {"an even table refuses a source already holding as much",
         {{"10.0.0.1", 2}, {"10.0.1.2", 2}, {"10.0.2.3", 2}, {"10.0.3.4", 2}}, {}, {}, {}, {}, "10.0.3.4", std::nullopt},
        {"the /64s of one IPv6 /48 are one network",
         {{"2001:db8:1:1::1", 1}, {"2001:db8:1:2::1", 1}, {"2001:db8:1:3::1", 1}, {"2001:db8:2::1", 2}}, {}, {}, {}, {},
         "2001:db8:9::1", 0},
        {"everyone proven", {{"10.0.0.1", 8}}, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7}, {}, "10.9.9.9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int total = 0;
        for (const auto& h : c.holders) total += h.second;
        auto slots = HandshakeSlots::create(static_cast<std::uint64_t>(total), 8);
        std::vector<HandshakeSlot> held;
        for (const auto& h : c.holders)
            for (int i = 0; i < h.second; ++i) held.push_back(take(*slots, h.first));
        for (int i : c.silent) held[static_cast<std::size_t>(i)].handshake_done();
        for (int i : c.checking) {
            held[static_cast<std::size_t>(i)].handshake_done();
            held[static_cast<std::size_t>(i)].hello_read();
        }
        for (int i : c.proven) held[static_cast<std::size_t>(i)].proven();
        bool ended = false;
        for (int i : c.refusing) held[static_cast<std::size_t>(i)].refusing([&] { ended = true; });
        if (c.gives_way && c.refusing.empty())
            held[static_cast<std::size_t>(*c.gives_way)].on_give_way([&] { ended = true; });
        auto taken = slots->try_take(direct_source(ip(c.newcomer)), true, SocketAddress(ip(c.newcomer), 7));
        EXPECT_EQ(taken.slot.has_value(), c.gives_way.has_value());
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(held[i].gave_way(), c.gives_way && static_cast<std::size_t>(*c.gives_way) == i) << i;
        EXPECT_EQ(ended, c.gives_way.has_value());
        EXPECT_EQ(taken.gave_way.has_value(), c.gives_way.has_value());
        EXPECT_EQ(slots->total(), static_cast<std::uint64_t>(total));
    }
}

// An attempt that finished its handshake and stays silent for longer than a client takes to send
// its Hello (the grace and two of its round trips) goes before one still in its handshake.
TEST(HandshakeSlots, AnAttemptSilentForLongerThanAHelloTakesGoesBeforeOneInItsHandshake) {
    using namespace std::chrono_literals;
    const ryn::base::Instant t0{std::chrono::hours(1)};
    auto slots = HandshakeSlots::create(3, 4);
    const auto newcomer = [&](const char* address, ryn::base::Duration at, ryn::base::Duration round_trip) {
        return slots->try_take({direct_source(ip(address)), true, SocketAddress(ip(address), 7), t0 + at, round_trip});
    };
    auto a = newcomer("10.0.0.1", 0ms, 0ms);
    auto b = newcomer("10.0.0.2", 0ms, 10ms);
    auto c = newcomer("10.0.0.3", 0ms, 0ms);
    ASSERT_TRUE(a.slot && b.slot && c.slot);
    b.slot->handshake_done(t0);
    auto d = newcomer("10.0.1.9", kHelloGrace + 20ms - 1ms, 0ms);
    EXPECT_TRUE(d.slot);
    EXPECT_TRUE(a.slot->gave_way());
    EXPECT_FALSE(b.slot->gave_way());
    auto e = newcomer("10.0.2.9", kHelloGrace + 20ms, 0ms);
    EXPECT_TRUE(e.slot);
    EXPECT_TRUE(b.slot->gave_way());
    EXPECT_FALSE(c.slot->gave_way());
}

// An attempt that answered the Retry is kept for twice its round trip (at most a second): it
// gives way only when no attempt that is not kept may, the one whose time ends first, and before
// one whose Hello is being checked. Out of its time, it is ranked by how many of its round trips
// it has been in its handshake.
TEST(HandshakeSlots, AnAttemptThatAnsweredTheRetryIsKeptForAboutItsRoundTrip) {
    using namespace std::chrono_literals;
    EXPECT_EQ(keep_for_round_trip(0ms), 0ms);
    EXPECT_EQ(keep_for_round_trip(30ms), 60ms);
    EXPECT_EQ(keep_for_round_trip(500ms), 1s);
    EXPECT_EQ(keep_for_round_trip(20s), 1s);

    const ryn::base::Instant t0{std::chrono::hours(1)};
    auto slots = HandshakeSlots::create(2, 4);
    const auto newcomer = [&](const char* address, ryn::base::Duration at, ryn::base::Duration round_trip) {
        return slots->try_take({direct_source(ip(address)), true, SocketAddress(ip(address), 7), t0 + at, round_trip});
    };
    auto far = newcomer("10.0.1.1", 0ms, 300ms);  // kept for 600 ms
    auto near = newcomer("10.0.2.1", 0ms, 1ms);   // kept for 2 ms
    ASSERT_TRUE(far.slot && near.slot);
    auto third = newcomer("10.0.3.1", 100ms, 0ms);
    ASSERT_TRUE(third.slot);
    EXPECT_TRUE(near.slot->gave_way());
    EXPECT_FALSE(far.slot->gave_way());
    auto fourth = newcomer("10.0.4.1", 599ms, 0ms);
    ASSERT_TRUE(fourth.slot);
    EXPECT_TRUE(third.slot->gave_way());  // younger, but not kept
    EXPECT_FALSE(far.slot->gave_way());
    auto fifth = newcomer("10.0.5.1", 600ms, 0ms);
    ASSERT_TRUE(fifth.slot);
    EXPECT_TRUE(far.slot->gave_way());  // its time is up, and it is two of its round trips in

    // Out of their time, of two attempts in their handshake the one in it for more of its own
    // round trips goes, not the oldest: a client far away is not taken for one that stalls.
    auto trips = HandshakeSlots::create(2, 4);
    const auto tripper = [&](const char* address, ryn::base::Duration at, ryn::base::Duration round_trip) {
        return trips->try_take({direct_source(ip(address)), true, SocketAddress(ip(address), 7), t0 + at, round_trip});
    };
    auto slow = tripper("10.0.1.1", 0ms, 500ms);
    auto quick = tripper("10.0.2.1", 1100ms, 1ms);
    auto later = tripper("10.0.3.1", 1200ms, 0ms);
    ASSERT_TRUE(slow.slot && quick.slot && later.slot);
    EXPECT_TRUE(quick.slot->gave_way());
    EXPECT_FALSE(slow.slot->gave_way());

    // Every place kept: the one whose time ends first gives way, younger or not.
    auto kept = HandshakeSlots::create(2, 4);
    const auto kept_newcomer = [&](const char* address, ryn::base::Duration at, ryn::base::Duration round_trip) {
        return kept->try_take({direct_source(ip(address)), true, SocketAddress(ip(address), 7), t0 + at, round_trip});
    };
    auto long_kept = kept_newcomer("10.0.1.1", 0ms, 500ms);   // kept for a second
    auto short_kept = kept_newcomer("10.0.2.1", 100ms, 100ms);  // kept until 300 ms
    auto next = kept_newcomer("10.0.3.1", 200ms, 0ms);
    ASSERT_TRUE(next.slot);
    EXPECT_TRUE(short_kept.slot->gave_way());
    EXPECT_FALSE(long_kept.slot->gave_way());

    // A kept attempt goes before one whose Hello is being checked.
    auto checked = HandshakeSlots::create(2, 4);
    auto checking = checked->try_take({direct_source(ip("10.0.1.1")), true, SocketAddress(ip("10.0.1.1"), 7), t0, {}});
    auto far_kept = checked->try_take({direct_source(ip("10.0.2.1")), true, SocketAddress(ip("10.0.2.1"), 7), t0, 500ms});
    ASSERT_TRUE(checking.slot && far_kept.slot);
    checking.slot->handshake_done(t0);
    checking.slot->hello_read();
    EXPECT_TRUE(checked->try_take({direct_source(ip("10.0.3.1")), true, SocketAddress(ip("10.0.3.1"), 7), t0 + 10ms, {}}).slot);
    EXPECT_TRUE(far_kept.slot->gave_way());
    EXPECT_FALSE(checking.slot->gave_way());
}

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
    auto slots = HandshakeSlots::create(3, 4);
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
    auto slots = HandshakeSlots::create(32, 4);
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
