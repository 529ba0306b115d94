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

// A source at its share gets a place only by its own oldest unproven attempt giving way, and
// never when all of its attempts proved themselves.
TEST(HandshakeSlots, ASourceAtItsShareReplacesItsOwnOldestAttempt) {
    auto slots = HandshakeSlots::create(32, 4);
    std::vector<HandshakeSlot> held;
    for (int i = 0; i < 4; ++i) held.push_back(take(*slots, "192.0.2.7"));
    held[1].handshake_done();  // silent after its handshake: goes before the older one still in it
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

// With every place taken, the attempt that gives way comes from the source holding the most
// places, and only from one holding more than the newcomer's own source; silent attempts go
// before those still in their handshake, the oldest first; proven ones never.
TEST(HandshakeSlots, AFullTableGivesWayFromTheSourceHoldingTheMost) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> holders;  // address, attempts (in this order)
        std::vector<int> silent;                           // indices (in taking order) finished with their handshake
        std::vector<int> proven;
        const char* newcomer;
        std::optional<int> gives_way;  // index, or none: refused
    };
    const Case cases[] = {
        {"the biggest holder's oldest", {{"10.0.0.1", 2}, {"10.0.0.2", 3}, {"10.0.0.3", 3}}, {}, {}, "10.9.9.9", 2},
        {"a silent one before an older one in its handshake", {{"10.0.0.1", 4}, {"10.0.0.2", 4}}, {6}, {}, "10.9.9.9", 6},
        {"proven attempts are passed over", {{"10.0.0.1", 4}, {"10.0.0.2", 4}}, {}, {4, 5, 6, 7}, "10.9.9.9", 0},
        {"nobody holding more than the newcomer's source", {{"10.0.0.1", 2}, {"10.0.0.2", 2}, {"10.9.9.9", 4}}, {}, {},
         "10.9.9.9", std::nullopt},
        {"an even table refuses a source already holding as much", {{"10.0.0.1", 2}, {"10.0.0.2", 2}, {"10.0.0.3", 2}, {"10.0.0.4", 2}},
         {}, {}, "10.0.0.4", std::nullopt},
        {"everyone proven", {{"10.0.0.1", 8}}, {}, {0, 1, 2, 3, 4, 5, 6, 7}, "10.9.9.9", std::nullopt},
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
        for (int i : c.proven) held[static_cast<std::size_t>(i)].proven();
        bool ended = false;
        if (c.gives_way) held[static_cast<std::size_t>(*c.gives_way)].on_give_way([&] { ended = true; });
        auto taken = slots->try_take(direct_source(ip(c.newcomer)), true, SocketAddress(ip(c.newcomer), 7));
        EXPECT_EQ(taken.slot.has_value(), c.gives_way.has_value());
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(held[i].gave_way(), c.gives_way && static_cast<std::size_t>(*c.gives_way) == i) << i;
        EXPECT_EQ(ended, c.gives_way.has_value());
        EXPECT_EQ(taken.gave_way.has_value(), c.gives_way.has_value());
        EXPECT_EQ(slots->total(), static_cast<std::uint64_t>(total));
    }
}

// An attempt told to give way before it set how it ends is ended as soon as it does.
TEST(HandshakeSlots, AnAttemptThatAlreadyGaveWayEndsAtOnce) {
    auto slots = HandshakeSlots::create(1, 4);
    auto first = take(*slots, "192.0.2.1");
    auto second = take(*slots, "192.0.2.2");
    EXPECT_TRUE(first.gave_way());
    bool ended = false;
    first.on_give_way([&] { ended = true; });
    EXPECT_TRUE(ended);
    first.release();
    EXPECT_EQ(slots->total(), 1u);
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
