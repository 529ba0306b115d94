/*
 * Checks how cursor samples become shape and position messages for a viewer. The forwarder tests
 * call tick with hand-made samples and explicit times, so no clock or capture runs. A forwarder
 * remembers the shapes it has sent and its last position, so the order of ticks within a test
 * matters and a separate scenario starts with a new forwarder. The run-length encoder and the
 * built-in arrow are checked on their own.
 */
#include "host/session/cursor_forward.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace ryn::base;
using namespace ryn::host::session;

namespace {

std::shared_ptr<const ryn::media::cursor::CursorBitmap> solid(std::uint8_t v) {
    // 4 by 4 pixels at 4 bytes each, 64 equal bytes. A different fill value gives a bitmap with
    // different content, which the tests use as a second shape.
    std::vector<std::uint8_t> px(4 * 4 * 4, v);
    return std::make_shared<const ryn::media::cursor::CursorBitmap>(*ryn::media::cursor::CursorBitmap::create(px, 4, 4, 1, 1));
}

ryn::media::cursor::CursorSample at(std::shared_ptr<const ryn::media::cursor::CursorBitmap> b, float x, float y) {
    return ryn::media::cursor::CursorSample{std::move(b), ryn::media::cursor::CursorPosition{x, y}, true};
}

template <class T>
std::size_t count(const std::vector<CursorMsg>& v) {
    std::size_t n = 0;
    for (auto& m : v) n += std::holds_alternative<T>(m);
    return n;
}

TEST(CursorRle, SplitsLongRuns) {
    std::vector<std::uint8_t> px(300 * 4, 7);
    px.push_back(1);  // a trailing partial pixel is ignored
    auto rle = rle_encode_pixels(px);
    // A run is a count byte and the four pixel bytes, and a count stops at 255. 300 equal pixels
    // become 255 + 45, two runs of 5 bytes.
    ASSERT_EQ(rle.size(), 10u);
    EXPECT_EQ(rle[0], 255);
    EXPECT_EQ(rle[5], 45);
}

TEST(CursorArrow, ShapeAndHotSpot) {
    auto a = builtin_arrow();
    EXPECT_EQ(a->width, 12u);
    EXPECT_EQ(a->height, 19u);
    EXPECT_EQ(a->hot_x, 0u);
    EXPECT_NE(a->id, 0u);
    auto px = [&](int r, int c) { return &a->pixels[(r * 12 + c) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 255);       // the tip
    EXPECT_EQ(px(0, 1)[3], 0);         // beside it: transparent
    EXPECT_EQ(px(8, 2)[0], 255);       // inside: white
    EXPECT_EQ(px(16, 3)[0], 0);        // row 16: black
    EXPECT_EQ(px(18, 0)[3], 255);      // rows 17, 18 have one opaque pixel
}

TEST(CursorForwarder, StillCursorSendsOnceAndRefreshesTheShape) {
    CursorForwarder f;
    Instant t{};
    auto shape = solid(9);
    auto first = f.tick(at(shape, 0.5f, 0.5f), true, t);
    EXPECT_EQ(count<CursorShapeMsg>(first), 1u);
    EXPECT_EQ(count<CursorPosMsg>(first), 1u);
    EXPECT_TRUE(std::holds_alternative<CursorShapeMsg>(first[0]));  // shape before position
    EXPECT_TRUE(f.tick(at(shape, 0.5f, 0.5f), true, t + 1s).empty());
    // At 3 s the shape goes out again although nothing changed, while the position stays unsent.
    auto again = f.tick(at(shape, 0.5f, 0.5f), true, t + 3s);
    EXPECT_EQ(count<CursorShapeMsg>(again), 1u);
    EXPECT_EQ(count<CursorPosMsg>(again), 0u);
}

TEST(CursorForwarder, SwitchingKnownShapesSendsOnlyPositions) {
    CursorForwarder f;
    Instant t{};
    auto a = solid(1), b = solid(2);
    f.tick(at(a, 0.1f, 0.1f), true, t);
    f.tick(at(b, 0.1f, 0.1f), true, t);
    auto back = f.tick(at(a, 0.1f, 0.1f), true, t);
    // The position is the same as before, yet a message is due because it names the shape to show;
    // the image of a is not sent a second time.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(std::get<CursorPosMsg>(back[0]).shape, a->id);
}

TEST(CursorForwarder, PaintedOrOffMonitorHidesTheOverlay) {
    CursorForwarder f;
    Instant t{};
    auto a = solid(1);
    f.tick(at(a, 0.3f, 0.4f), true, t);
    auto painted = f.tick(at(a, 0.3f, 0.4f), false, t);
    ASSERT_EQ(painted.size(), 1u);
    EXPECT_FALSE(std::get<CursorPosMsg>(painted[0]).visible);
    EXPECT_TRUE(f.tick(at(a, 0.3f, 0.4f), false, t).empty());
    EXPECT_TRUE(f.tick(std::nullopt, true, t).empty());  // no capture: already hidden

    CursorForwarder g;
    g.tick(at(a, 0.3f, 0.4f), true, t);
    // The sample has a bitmap but no position. The hiding message then repeats the last known
    // coordinates, 0.3 and 0.4.
    auto off = g.tick(ryn::media::cursor::CursorSample{a, std::nullopt, true}, true, t);
    ASSERT_EQ(off.size(), 1u);
    auto pos = std::get<CursorPosMsg>(off[0]);
    EXPECT_FALSE(pos.visible);
    EXPECT_FLOAT_EQ(pos.x, 0.3f);
    EXPECT_FLOAT_EQ(pos.y, 0.4f);
}

TEST(CursorForwarder, MissingImageUsesTheArrow) {
    CursorForwarder f;
    auto out = f.tick(ryn::media::cursor::CursorSample{nullptr, ryn::media::cursor::CursorPosition{0, 0}, true}, true, Instant{});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<CursorShapeMsg>(out[0]).id, builtin_arrow()->id);
}

}  // namespace
