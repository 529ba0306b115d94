#include "media/cursor/cursor_bitmap.hpp"

#include <gtest/gtest.h>

namespace ryn::media::cursor {
namespace {

std::vector<std::uint8_t> filled(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, v);
}

TEST(CursorBitmap, ReductionHotSpotAndScale) {
    struct Case {
        std::uint32_t w, h, hx, hy;
        std::uint32_t want_w, want_h, want_hx, want_hy;
        std::uint16_t scale;
    } cases[] = {
        {256, 256, 10, 11, 128, 128, 5, 6, 200},
        {200, 100, 0, 0, 128, 64, 0, 0, 156},
        {129, 129, 0, 0, 128, 128, 0, 0, 101},
        {512, 512, 0, 0, 128, 128, 0, 0, 400},
        {32, 32, 40, 40, 32, 32, 31, 31, 100},
    };
    for (const auto& c : cases) {
        auto b = CursorBitmap::create(filled(c.w, c.h, 7), c.w, c.h, c.hx, c.hy);
        ASSERT_TRUE(b) << c.w;
        EXPECT_EQ(b->width, c.want_w);
        EXPECT_EQ(b->height, c.want_h);
        EXPECT_EQ(b->hot_x, c.want_hx);
        EXPECT_EQ(b->hot_y, c.want_hy);
        EXPECT_EQ(b->scale_pct, c.scale);
        EXPECT_EQ(b->pixels.size(), std::size_t{b->width} * b->height * 4);
        EXPECT_NE(b->id, 0u);
    }
    EXPECT_FALSE(CursorBitmap::create({}, 0, 4, 0, 0));
    EXPECT_FALSE(CursorBitmap::create(filled(4, 4, 0), 4, 5, 0, 0));
}

TEST(CursorBitmap, IdsFollowContentAndScale) {
    auto a = CursorBitmap::create(filled(8, 8, 1), 8, 8, 0, 0);
    auto b = CursorBitmap::create(filled(8, 8, 1), 8, 8, 0, 0);
    auto c = CursorBitmap::create(filled(8, 8, 2), 8, 8, 0, 0);
    EXPECT_EQ(a->id, b->id);
    EXPECT_NE(a->id, c->id);
    auto big = CursorBitmap::create(filled(256, 256, 1), 256, 256, 0, 0);
    auto mid = CursorBitmap::create(filled(200, 200, 1), 200, 200, 0, 0);
    EXPECT_EQ(big->pixels, mid->pixels);
    EXPECT_NE(big->id, mid->id);
}

TEST(CursorConversion, MonochromeMasksWithOutline) {
    // 3x3 cursor: centre pixel inverts (AND 1, XOR 1), corner (0,0) white, rest transparent.
    const std::uint32_t w = 3, h = 3;
    std::vector<std::uint8_t> mask(w * h * 2 * 4, 0);
    auto set = [&](std::size_t pixel, bool on) { mask[pixel * 4] = on ? 255 : 0; };
    for (std::size_t i = 0; i < 9; ++i) set(i, true);  // AND all set (transparent)...
    set(0, false);                                      // ...except (0,0)
    set(9 + 0, true);                                   // XOR at (0,0): white
    set(9 + 4, true);                                   // XOR at centre: inverting
    auto px = mono_cursor_to_rgba(mask, w, h);
    ASSERT_TRUE(px);
    auto at = [&](std::size_t i) { return std::vector<std::uint8_t>(px->begin() + i * 4, px->begin() + i * 4 + 4); };
    EXPECT_EQ(at(0), (std::vector<std::uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(at(4), (std::vector<std::uint8_t>{0, 0, 0, 255}));
    EXPECT_EQ(at(8), (std::vector<std::uint8_t>{255, 255, 255, 255})) << "outline next to the inverting pixel";
    EXPECT_FALSE(mono_cursor_to_rgba(std::vector<std::uint8_t>(10), 3, 3));
    EXPECT_FALSE(mono_cursor_to_rgba(mask, 3, 0));
}

TEST(CursorConversion, ColourWithoutAlphaUsesMask) {
    std::vector<std::uint8_t> color = {0, 0, 0, 0, 10, 20, 30, 0};  // black, then B10 G20 R30
    std::vector<std::uint8_t> mask = {255, 255, 255, 0, 255, 255, 255, 0};
    auto px = color_cursor_to_rgba(color, 2, 1, &mask);
    ASSERT_TRUE(px);
    EXPECT_EQ(*px, (std::vector<std::uint8_t>{0, 0, 0, 0, 30, 20, 10, 255}));
    auto no_mask = color_cursor_to_rgba(color, 2, 1, nullptr);
    EXPECT_EQ((*no_mask)[3], 255);
    color[3] = 128;
    auto alpha = color_cursor_to_rgba(color, 2, 1, &mask);
    EXPECT_EQ((*alpha)[3], 128);
    EXPECT_EQ((*alpha)[7], 0);
}

}  // namespace
}  // namespace ryn::media::cursor
