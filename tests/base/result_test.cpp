/*
 * Checks that a result keeps value and error apart and can give up a value that cannot be copied.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(Result, HoldsValueOrErrorEvenWhenTypesMatch) {
    ryn::base::Result<std::string, std::string> good = std::string("deger");
    // Both sides are strings, so the Err wrapper alone marks this one as the error.
    ryn::base::Result<std::string, std::string> bad = ryn::base::Err{std::string("hata")};
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "deger");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "hata");
}

TEST(Result, MovesOutMoveOnlyValues) {
    ryn::base::Result<std::unique_ptr<int>, int> r = std::make_unique<int>(7);
    std::unique_ptr<int> p = std::move(r).value();
    EXPECT_EQ(*p, 7);
    ryn::base::Status<int> s = ryn::base::ok;
    EXPECT_TRUE(s);
}

}  // namespace
