#include "platform/convert/video_processor.hpp"

#include <gtest/gtest.h>

namespace ryn::platform::gpu {
namespace {

capture::Texture solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    capture::Texture t;
    t.width = w;
    t.height = h;
    t.stride = w * 4;
    t.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < t.pixels.size(); i += 4) {
        t.pixels[i] = b;
        t.pixels[i + 1] = g;
        t.pixels[i + 2] = r;
    }
    return t;
}

TEST(VideoProcessor, Bt709LimitedRangeAndCropping) {
    auto p = VideoProcessor::create(6, 4, 4, 2);
    ASSERT_TRUE(p.has_value());
    struct Case {
        std::uint8_t r, g, b, y, cb, cr;
    } cases[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {255, 0, 0, 63, 102, 240}, {0, 0, 255, 32, 240, 118}};
    for (const auto& c : cases) {
        Nv12Texture out;
        ASSERT_TRUE((*p)->blt(solid(6, 4, c.r, c.g, c.b), out).has_value());
        ASSERT_EQ(out.data.size(), 4u * 2 * 3 / 2);
        EXPECT_EQ(out.data[0], c.y);
        EXPECT_EQ(out.data[8], c.cb);
        EXPECT_EQ(out.data[9], c.cr);
    }
    Nv12Texture out;
    EXPECT_FALSE((*p)->blt(solid(2, 2, 0, 0, 0), out).has_value());
}

TEST(VideoProcessor, FaultsFailTheirStep) {
    auto f = std::make_shared<GpuFaults>();
    f->no_format_support = true;
    auto p = VideoProcessor::create(4, 4, 4, 4, f);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "ekran kartı BGRA→NV12 dönüşümünü desteklemiyor");
    f->no_format_support = false;
    f->refuse_input_view = true;
    auto q = VideoProcessor::create(4, 4, 4, 4, f);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE((*q)->check_input_view(solid(4, 4, 1, 2, 3)).has_value());
}

}  // namespace
}  // namespace ryn::platform::gpu
