/*
 * Converts one-colour BGRA pictures to NV12 and compares the first luma and chroma bytes with
 * fixed BT.709 values, then switches on faults through a shared GpuFaults to see which call
 * reports each.
 */
#include "platform/convert/video_processor.hpp"

#include <gtest/gtest.h>

namespace ryn::platform::convert {
namespace {

// A one-colour BGRA picture; its bytes live as long as the object.
struct Solid {
    std::vector<std::uint8_t> pixels;
    InputPicture picture;
    Solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
        : pixels(static_cast<std::size_t>(w) * h * 4) {
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = b;
            pixels[i + 1] = g;
            pixels[i + 2] = r;
        }
        picture = {pixels, w, h, w * 4, kInputFormatBgra};
    }
};

TEST(VideoProcessor, Bt709LimitedRangeAndCropping) {
    auto p = VideoProcessor::create(6, 4, 4, 2);
    ASSERT_TRUE(p.has_value());
    // Limited range keeps luma in 16 to 235 and centres chroma on 128. Red gives Y = 16 + 219 ×
    // 0.2126 = 62.6, so 63, and Cr at its top, 240.
    struct Case {
        std::uint8_t r, g, b, y, cb, cr;
    } cases[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {255, 0, 0, 63, 102, 240}, {0, 0, 255, 32, 240, 118}};
    for (const auto& c : cases) {
        Nv12Texture out;
        ASSERT_TRUE((*p)->blt(Solid(6, 4, c.r, c.g, c.b).picture, out).has_value());
        // A 4×2 picture has 8 luma bytes, then 4 bytes of interleaved Cb and Cr, so the first
        // chroma pair sits at 8 and 9.
        ASSERT_EQ(out.data.size(), 4u * 2 * 3 / 2);
        EXPECT_EQ(out.data[0], c.y);
        EXPECT_EQ(out.data[8], c.cb);
        EXPECT_EQ(out.data[9], c.cr);
    }
    Nv12Texture out;
    EXPECT_FALSE((*p)->blt(Solid(2, 2, 0, 0, 0).picture, out).has_value());
}

TEST(VideoProcessor, FaultsFailTheirStep) {
    auto f = std::make_shared<GpuFaults>();
    f->no_format_support = true;
    auto p = VideoProcessor::create(4, 4, 4, 4, f);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "ekran kartı BGRA→NV12 dönüşümünü desteklemiyor");
    f->no_format_support = false;
    // This fault leaves create() working and shows only in check_input_view().
    f->refuse_input_view = true;
    auto q = VideoProcessor::create(4, 4, 4, 4, f);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE((*q)->check_input_view(Solid(4, 4, 1, 2, 3).picture).has_value());
}

}  // namespace
}  // namespace ryn::platform::convert
