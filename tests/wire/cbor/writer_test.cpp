/*
 * Checks the exact bytes the CBOR writer puts out, as spaced hex text. Each case hands a small
 * function to written, which runs it on a Writer over an empty vector and prints that vector. The
 * integer and float tables walk along the edges where an encoding grows by one size, and one test
 * takes the half-precision conversions there and back. The Writer only appends what it is told, so
 * the counts given to containers must match the items that follow.
 */
#include "wire/cbor/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/hex.hpp"

namespace ryn::wire::cbor {
namespace {

using ryn::testing::hex;
using ryn::testing::unhex;

// Takes any callable that accepts a Writer&, so a case can be one call or a whole sequence of
// them.
template <class F>
std::string written(F&& f) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    f(w);
    return hex(out);
}

struct UintCase {
    std::uint64_t value;
    const char* bytes;
};

TEST(CborWriter, UnsignedHeadsTakeTheShortestForm) {
    // Rows come in pairs on either side of a step: 23 still fits in the head byte and 24 needs one
    // more; 255, 65535 and 4294967295 are the last values of one, two and four bytes.
    const UintCase cases[] = {
        {0, "00"},
        {23, "17"},
        {24, "18 18"},
        {255, "18 ff"},
        {256, "19 01 00"},
        {65535, "19 ff ff"},
        {65536, "1a 00 01 00 00"},
        {4294967295u, "1a ff ff ff ff"},
        {4294967296ull, "1b 00 00 00 01 00 00 00 00"},
        {UINT64_MAX, "1b ff ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](Writer& w) { w.uint(c.value); }), c.bytes) << c.value;
    }
}

TEST(CborWriter, SignedIntegers) {
    EXPECT_EQ(written([](Writer& w) { w.sint(-1); }), "20");
    // A negative value n is stored as -1 - n: -120 becomes 119, which is 0x77 and needs its own
    // byte.
    EXPECT_EQ(written([](Writer& w) { w.sint(-120); }), "38 77");
    EXPECT_EQ(written([](Writer& w) { w.sint(-2147483648LL); }), "3a 7f ff ff ff");
    // Negating INT64_MIN would overflow; the stored argument is 2^63 - 1.
    EXPECT_EQ(written([](Writer& w) { w.sint(INT64_MIN); }), "3b 7f ff ff ff ff ff ff ff");
    EXPECT_EQ(written([](Writer& w) { w.sint(5); }), "05");
}

struct FloatCase {
    double value;
    const char* bytes;
};

TEST(CborWriter, FloatsTakeTheShortestExactWidth) {
    // A narrower form is used only if it gives the same value back. 65504 is the largest finite
    // half, so 65520 goes to single; 0.1 needs a double, while 0.1f widened to double still fits a
    // single. The sign of -0.0 is kept.
    const FloatCase cases[] = {
        {0.5, "f9 38 00"},
        {0.25, "f9 34 00"},
        {1.0, "f9 3c 00"},
        {1024.0, "f9 64 00"},
        {65504.0, "f9 7b ff"},
        {65520.0, "fa 47 7f f0 00"},
        {100000.0, "fa 47 c3 50 00"},
        {0.1, "fb 3f b9 99 99 99 99 99 9a"},
        {-0.0, "f9 80 00"},
        {0.0, "f9 00 00"},
        {std::numeric_limits<double>::infinity(), "f9 7c 00"},
        {-std::numeric_limits<double>::infinity(), "f9 fc 00"},
        {std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
        {5.960464477539063e-08, "f9 00 01"},  // smallest half subnormal
        {static_cast<double>(0.1f), "fa 3d cc cc cd"},
        {static_cast<double>(0.3f), "fa 3e 99 99 9a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](Writer& w) { w.float64(c.value); }), c.bytes) << c.value;
    }
}

TEST(CborWriter, HalfConversionRoundTripsEveryHalf) {
    // The counter is wider than 16 bits because a 16-bit one would wrap after 0xFFFF and the loop
    // would not end.
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const double v = half_to_double(static_cast<std::uint16_t>(bits));
        // NaN has many bit patterns, so the same bits are not required back.
        if (std::isnan(v)) continue;
        ASSERT_EQ(double_to_half(v), bits) << bits;
    }
}

TEST(CborWriter, TextsBytesAndContainers) {
    EXPECT_EQ(written([](Writer& w) { w.text(""); }), "60");
    EXPECT_EQ(written([](Writer& w) { w.bytes({}); }), "40");
    EXPECT_EQ(written([](Writer& w) { w.array(0); }), "80");
    // 24 characters is the first length that no longer fits in the head byte; 11 and 15 below
    // still do, as 60 + 0b and 60 + 0f.
    EXPECT_EQ(written([](Writer& w) { w.text(std::string(24, 'a')); }).substr(0, 5), "78 18");
    EXPECT_EQ(written([](Writer& w) { w.text("viewer_name"); }).substr(0, 2), "6b");
    EXPECT_EQ(written([](Writer& w) { w.text("RequestKeyframe"); }).substr(0, 2), "6f");
    // map writes only its head. The null after the one pair lies outside the map, and nothing
    // closes a container of known size.
    EXPECT_EQ(written([](Writer& w) {
                  w.map(1);
                  w.text("a");
                  w.boolean(true);
                  w.null();
              }),
              "a1 61 61 f5 f6");
}

TEST(CborWriter, FormsOnlyTestsUse) {
    // Tag 55799 is 0xd9f7, hence d9 and two argument bytes. Simple value 16 fits in the head as
    // f0, while 99 takes a second byte.
    EXPECT_EQ(written([](Writer& w) {
                  w.tag(55799);
                  w.indefinite(Major::Text);
                  w.stop();
                  w.undefined();
                  w.simple(16);
                  w.simple(99);
              }),
              "d9 d9 f7 7f ff f7 f0 f8 63");
}

}  // namespace
}  // namespace ryn::wire::cbor
