/*
 * These tests lend a vector out through copy, hand it back through give_back, and read spare_count
 * to see whether its memory was kept. Size decides the path: writes from kPooledFrom bytes up can
 * take a spare, shorter ones cannot. The byte limit caps the spares.
 */
#include "net/quic/send_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace ryn::net::quic::detail {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(SendBufferPool, ALargeWriteReusesAnAcknowledgedBufferAndHoldsOnlyItsOwnBytes) {
    SendBufferPool pool(4 * SendBufferPool::kBufferBytes);
    const auto first = bytes_of(SendBufferPool::kBufferBytes, 1);
    auto buffer = pool.copy(first);
    EXPECT_EQ(buffer, first);
    // Moving a vector keeps its storage address, so this pointer can later show whether the same
    // memory came back.
    const auto* memory = buffer.data();
    pool.give_back(std::move(buffer));
    EXPECT_EQ(pool.spare_count(), 1u);

    // Shorter than the last, so a stale tail would show.
    const auto second = bytes_of(SendBufferPool::kPooledFrom, 7);
    auto again = pool.copy(second);
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(again, second);
    EXPECT_EQ(pool.spare_count(), 0u);
}

TEST(SendBufferPool, SmallWritesGetBuffersOfTheirOwnSizeThatAreNotKept) {
    SendBufferPool pool(4 * SendBufferPool::kBufferBytes);
    pool.give_back(pool.copy(bytes_of(SendBufferPool::kBufferBytes, 0)));
    ASSERT_EQ(pool.spare_count(), 1u);

    // The spare seeded above must stay untouched: the capacity check shows it was not lent out,
    // the count that the small buffer did not join it.
    for (std::size_t n : {std::size_t{1}, std::size_t{1200}, SendBufferPool::kPooledFrom - 1}) {
        auto small = pool.copy(bytes_of(n, 3));
        EXPECT_EQ(small, bytes_of(n, 3)) << n;
        EXPECT_LT(small.capacity(), SendBufferPool::kBufferBytes) << n;
        pool.give_back(std::move(small));
        EXPECT_EQ(pool.spare_count(), 1u) << n;
    }
}

TEST(SendBufferPool, KeepsNoMoreThanTheSendWindowCouldHold) {
    // The 1000 bytes left over hold no third buffer, so two of the five returned are kept.
    SendBufferPool pool(2 * SendBufferPool::kBufferBytes + 1000);
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < 5; ++i) out.push_back(pool.copy(bytes_of(SendBufferPool::kBufferBytes, 0)));
    for (auto& b : out) pool.give_back(std::move(b));
    EXPECT_EQ(pool.spare_count(), 2u);

    pool.limit(0);  // a narrower window drops what it could not hold
    EXPECT_EQ(pool.spare_count(), 0u);
    pool.give_back(pool.copy(bytes_of(SendBufferPool::kBufferBytes, 0)));
    EXPECT_EQ(pool.spare_count(), 0u);
}

}  // namespace
}  // namespace ryn::net::quic::detail
