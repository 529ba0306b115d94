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

TEST(HandshakeSlots, PerAddressAndTotalLimits) {
    auto slots = HandshakeSlots::create(32, 4);
    std::vector<HandshakeSlot> held;
    for (int i = 0; i < 4; ++i) held.push_back(*slots->try_take(ip("192.0.2.7"), false));
    EXPECT_FALSE(slots->try_take(ip("192.0.2.7"), false));
    auto other = slots->try_take(ip("192.0.2.8"), false);
    EXPECT_TRUE(other);
    EXPECT_EQ(slots->total(), 5u);
    held.pop_back();
    EXPECT_EQ(slots->count_for(ip("192.0.2.7")), 3u);
    EXPECT_TRUE(slots->try_take(ip("192.0.2.7"), false));  // temporary, released at once
    EXPECT_EQ(slots->total(), 4u);
}

TEST(HandshakeSlots, ExemptAddressesOnlyFillTheTotal) {
    auto slots = HandshakeSlots::create(32, 4);
    std::vector<HandshakeSlot> held;
    for (int i = 0; i < 32; ++i) {
        auto s = slots->try_take(ip("192.0.2.50"), true);
        ASSERT_TRUE(s) << i;
        held.push_back(std::move(*s));
    }
    EXPECT_EQ(slots->count_for(ip("192.0.2.50")), 0u);
    EXPECT_FALSE(slots->try_take(ip("198.51.100.1"), false));
}

TEST(HandshakeSlots, ZeroLimitsBehaveAsOneAndReleaseIsIdempotent) {
    auto slots = HandshakeSlots::create(0, 0);
    auto s = slots->try_take(ip("192.0.2.1"), false);
    ASSERT_TRUE(s);
    EXPECT_FALSE(slots->try_take(ip("192.0.2.2"), false));
    s->release();
    s->release();
    EXPECT_EQ(slots->total(), 0u);
    EXPECT_TRUE(slots->try_take(ip("192.0.2.2"), false));
}

TEST(Addresses, MappedAddressesShareTheIPv4Key) {
    EXPECT_EQ(normalize_address(ip("::ffff:192.0.2.7")), ip("192.0.2.7"));
    EXPECT_TRUE(normalize_address(ip("::192.0.2.7")).is_v6());
    auto slots = HandshakeSlots::create(32, 1);
    auto a = slots->try_take(normalize_address(ip("::ffff:192.0.2.7")), false);
    EXPECT_TRUE(a);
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
