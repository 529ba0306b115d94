#include "media/test_pattern/test_pattern.hpp"

#include <gtest/gtest.h>

namespace ryn::media::test_pattern {
namespace {

std::uint8_t Y(const convert::Nv12Frame& f, std::uint32_t x, std::uint32_t y) { return f.data[y * f.width + x]; }

TEST(TestPattern, BandPositionWidthAndBrightness) {
    TestPatternState s{0, 100, 30};
    convert::Nv12Frame f;
    render_test_pattern(s, f);  // counter 1: pos 7, half 10 -> columns 0..16
    ASSERT_EQ(f.data.size(), 100u * 30 * 3 / 2);
    for (std::uint32_t x = 0; x < 17; ++x) EXPECT_EQ(Y(f, x, 10), 1) << x;
    EXPECT_EQ(Y(f, 17, 10), 180);  // first column after the band: bar 1
    // Rows outside the middle third keep the bars.
    EXPECT_EQ(Y(f, 0, 0), 235);
    EXPECT_EQ(Y(f, 99, 29), 16);
    EXPECT_EQ(Y(f, 0, 9), 235);
    EXPECT_EQ(Y(f, 0, 20), 235);
}

TEST(TestPattern, NarrowFrameAndChromaResetEveryFrame) {
    TestPatternState s{0, 16, 16};
    convert::Nv12Frame f;
    render_test_pattern(s, f);  // pos 7, half 1 -> columns 6..7
    int band = 0;
    for (std::uint32_t x = 0; x < 16; ++x) band += Y(f, x, 8) == 1;
    EXPECT_EQ(band, 2);
    std::fill(f.data.begin() + 256, f.data.end(), 7);
    render_test_pattern(s, f);
    for (std::size_t i = 256; i < f.data.size(); ++i) ASSERT_EQ(f.data[i], 128);
    EXPECT_EQ(Y(f, 14, 8), 2);  // counter 2: pos 14, brightness 2
}

}  // namespace
}  // namespace ryn::media::test_pattern
