// How long the answers to Retry stay remembered: a token's lifetime, and never more of them than
// the bound (the oldest go first), whatever order they were spent in.

#include <gtest/gtest.h>

#include "net/quic/spent_retry_ids.hpp"

namespace ryn::net::quic::detail {
namespace {

CidKey id(std::uint8_t n) {
    const std::uint8_t bytes[16] = {n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return cid_key(bytes, sizeof bytes);
}

TEST(SpentRetryIds, RememberedForATokensLifetime) {
    SpentRetryIds ids(1000, 16);
    ids.spend(id(1), 100);
    ids.spend(id(2), 600);
    EXPECT_TRUE(ids.spent(id(1), 1099));
    EXPECT_FALSE(ids.spent(id(3), 1099));
    EXPECT_FALSE(ids.spent(id(1), 1100));  // its lifetime is over
    EXPECT_TRUE(ids.spent(id(2), 1100));
    EXPECT_FALSE(ids.spent(id(2), 1600));
    EXPECT_EQ(ids.size(), 0u);
}

TEST(SpentRetryIds, BeyondTheBoundTheOldestAreForgotten) {
    SpentRetryIds ids(1'000'000, 3);
    for (std::uint8_t n = 1; n <= 5; ++n) ids.spend(id(n), n);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids.spent(id(1), 10));
    EXPECT_FALSE(ids.spent(id(2), 10));
    for (std::uint8_t n = 3; n <= 5; ++n) EXPECT_TRUE(ids.spent(id(n), 10)) << int(n);
    // Spent again later: its newer time counts, not the first.
    ids.spend(id(3), 20);
    ids.spend(id(6), 21);
    EXPECT_TRUE(ids.spent(id(3), 22));
    EXPECT_FALSE(ids.spent(id(4), 22));
}

}  // namespace
}  // namespace ryn::net::quic::detail
