#include "media/convert/frame_converter.hpp"

#include <gtest/gtest.h>

#include <random>

#include "testing/host/fake_capture_backend.hpp"

namespace ryn::media::convert {
namespace {

platform::capture::Texture texture(std::uint32_t w, std::uint32_t h) {
    platform::capture::Texture t;
    t.width = w;
    t.height = h;
    t.stride = w * 4;
    t.pixels.assign(static_cast<std::size_t>(t.stride) * h, 200);
    return t;
}

TEST(FrameConverter, RingOfThreeAndCropping) {
    std::unique_ptr<FrameConverter> slot;
    auto t = texture(1921, 1081);
    std::vector<std::uint32_t> indexes;
    for (int i = 0; i < 4; ++i) {
        auto out = convert_gpu(slot, t, 1920, 1080, nullptr);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ((*out)->width, 1920u);
        indexes.push_back(slot->last_index);
    }
    EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 1, 2, 0}));
}

// The hardware encoder's frames (through the video processor) and the software encoder's frames
// must be the same picture: one converter, the same crop from the top-left corner, no scaling.
TEST(FrameConverter, CardPathGivesTheMemoryPathsPicture) {
    struct Case {
        std::uint32_t in_w, in_h, padding, out_w, out_h;
    } cases[] = {
        {1920, 1080, 0, 1920, 1080},  // split into bands
        {1921, 1081, 12, 1920, 1080}, // cropped, banded, padded rows
        {70, 36, 8, 64, 32},          // cropped, vector code only
        {23, 3, 0, 18, 2},            // vector code and the plain tail
    };
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        platform::capture::Texture t;
        t.width = c.in_w;
        t.height = c.in_h;
        t.stride = c.in_w * 4 + c.padding;
        t.pixels.resize(static_cast<std::size_t>(t.stride) * c.in_h);
        for (auto& b : t.pixels) b = static_cast<std::uint8_t>(rng());
        std::unique_ptr<FrameConverter> slot;
        auto card = convert_gpu(slot, t, c.out_w, c.out_h, nullptr);
        ASSERT_TRUE(card.has_value()) << card.error().text;
        Nv12Frame memory = Nv12Frame::black(c.out_w, c.out_h);
        ASSERT_TRUE(bgra_to_nv12(t.pixels, t.stride, c.out_w, c.out_h, memory).has_value());
        EXPECT_EQ((*card)->width, c.out_w);
        EXPECT_EQ((*card)->height, c.out_h);
        EXPECT_TRUE((*card)->data == memory.data) << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
    }
}

TEST(FrameConverter, RefusedInputViewUsesIntermediateCopyOnce) {
    auto faults = std::make_shared<platform::convert::GpuFaults>();
    faults->refuse_input_view = true;
    std::unique_ptr<FrameConverter> slot;
    auto t = texture(64, 64);
    ASSERT_TRUE(convert_gpu(slot, t, 64, 64, faults).has_value());
    EXPECT_TRUE(slot->direct_input_failed);
    EXPECT_TRUE(slot->intermediate.has_value());
    faults->fail_blt = true;
    auto r = convert_gpu(slot, t, 64, 64, faults);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("ekran kartı dönüşümü: ")) << r.error().text;
}

TEST(FrameConverter, MemoryPathChecksSizes) {
    auto b = std::make_shared<ryn::testing::FakeBackend>();
    b->frame_period = std::chrono::milliseconds(0);
    auto s = capture::build_capture_session(*b, "FAKE-1", [] {}, false);
    ASSERT_TRUE(s.has_value());
    Nv12Frame frame = Nv12Frame::black(320, 240);
    auto none = convert_memory(**s, frame);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(std::holds_alternative<NoFrame>(*none));

    auto put = [&](std::uint32_t w, std::uint32_t h, std::uint32_t cw, std::uint32_t ch) {
        auto t = std::make_shared<platform::capture::Texture>(texture(w, h));
        std::lock_guard l((*s)->slot->mutex);
        (*s)->slot->latest = platform::capture::Frame{t, cw, ch};
    };
    put(320, 240, 320, 240);
    auto ok = convert_memory(**s, frame);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(std::holds_alternative<Converted>(*ok));
    put(318, 240, 320, 240);
    EXPECT_TRUE(std::holds_alternative<SizeChange>(*convert_memory(**s, frame)));
    put(320, 240, 330, 240);
    EXPECT_TRUE(std::holds_alternative<SizeChange>(*convert_memory(**s, frame))) << "content size differs from the item";
    (*s)->slot->closed = true;
    auto closed = convert_memory(**s, frame);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, source::CaptureError::Kind::Closed);
}

}  // namespace
}  // namespace ryn::media::convert
