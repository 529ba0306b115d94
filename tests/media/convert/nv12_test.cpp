#include "media/convert/nv12_frame.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/convert/bgra_to_nv12.hpp"

namespace ryn::media::convert {
namespace {

using platform::convert::bgra_to_nv12_rows_scalar;
using platform::convert::nv12_worker_count;

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < v.size(); i += 4) {
        v[i] = b;
        v[i + 1] = g;
        v[i + 2] = r;
        v[i + 3] = 0x5A;
    }
    return v;
}

TEST(Nv12, PureColoursGiveBt709LimitedValues) {
    struct Case {
        std::uint8_t r, g, b, y, cb, cr;
    } cases[] = {
        {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {255, 0, 0, 63, 102, 240},
        {0, 255, 0, 172, 42, 26},       {0, 0, 255, 32, 240, 118},
    };
    for (const auto& c : cases) {
        // 16 pixels wide so that both the vector path and the tail run.
        for (std::uint32_t w : {2u, 16u, 18u}) {
            auto src = solid(w, 2, c.r, c.g, c.b);
            Nv12Frame f = Nv12Frame::black(w, 2);
            ASSERT_TRUE(bgra_to_nv12(src, w * 4, w, 2, f).has_value());
            EXPECT_EQ(f.data[0], c.y);
            EXPECT_EQ(f.data[2 * w - 1], c.y);
            EXPECT_EQ(f.data[2 * w], c.cb);
            EXPECT_EQ(f.data[2 * w + 1], c.cr);
            EXPECT_EQ(f.data[3 * w - 1], c.cr);
        }
    }
}

TEST(Nv12, ChecksInOrder) {
    using K = Nv12ConvertError::Kind;
    Nv12Frame f = Nv12Frame::black(4, 4);
    std::vector<std::uint8_t> src(4 * 4 * 4);
    auto err = [&](std::span<const std::uint8_t> s, std::uint32_t stride, std::uint32_t w, std::uint32_t h) {
        auto r = bgra_to_nv12(s, stride, w, h, f);
        return r ? std::optional<Nv12ConvertError>() : std::optional(r.error());
    };
    EXPECT_EQ(err({}, 0, 0, 4)->kind, K::BadSize);
    auto odd = err(src, 16, 3, 4);
    EXPECT_EQ(odd->kind, K::BadSize);
    EXPECT_EQ(odd->text(), "kare boyutu geçersiz: 3×4 (çift ve sıfırdan büyük olmalı)");
    EXPECT_EQ(err(src, 12, 4, 4)->kind, K::SourceTooShort);
    // Stride with padding: the last row need not carry it.
    const std::uint32_t stride = 4 * 4 + 64;
    std::vector<std::uint8_t> padded(3 * stride + 16);
    EXPECT_FALSE(err(padded, stride, 4, 4).has_value());
    EXPECT_EQ(err(std::span(padded).first(padded.size() - 1), stride, 4, 4)->kind, K::SourceTooShort);
    f.data.push_back(0);
    EXPECT_EQ(err(src, 16, 4, 4)->kind, K::TargetMismatch);
    EXPECT_EQ(err(src, 16, 4, 4)->text(), "hedef kare boyutu uyuşmuyor");
}

TEST(Nv12, WorkerCountAndBands) {
    EXPECT_EQ(nv12_worker_count(1280, 720, 8), 4u);
    EXPECT_EQ(nv12_worker_count(1280, 720, 2), 2u);
    EXPECT_EQ(nv12_worker_count(1278, 720, 8), 1u);
    EXPECT_EQ(nv12_worker_count(1920, 1080, 1), 1u);
    EXPECT_EQ(nv12_worker_count(1920, 1080, 0), 1u);
}

TEST(Nv12, VectorAndBandedResultsEqualPlainFormulas) {
    std::mt19937 rng(7);
    for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{1282u, 722u}, std::pair{30u, 6u}}) {
        const std::uint32_t stride = w * 4 + 12;
        std::vector<std::uint8_t> src(static_cast<std::size_t>(stride) * h);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        Nv12Frame banded = Nv12Frame::black(w, h);
        ASSERT_TRUE(bgra_to_nv12(src, stride, w, h, banded).has_value());
        Nv12Frame plain = Nv12Frame::black(w, h);
        std::span<std::uint8_t> all(plain.data);
        bgra_to_nv12_rows_scalar(src, stride, w, 0, all.first(std::size_t{w} * h), all.subspan(std::size_t{w} * h));
        ASSERT_EQ(banded.data, plain.data) << w << "x" << h;
    }
}

}  // namespace
}  // namespace ryn::media::convert
