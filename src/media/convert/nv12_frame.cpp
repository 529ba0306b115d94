/*
 * Holds NV12 pictures in one buffer, the full luma plane followed by interleaved chroma of half
 * its size, and guards the conversion into them. bgra_to_nv12 does the size checks and leaves the
 * pixel work to the platform layer.
 */
#include "media/convert/nv12_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/convert/bgra_to_nv12.hpp"

namespace ryn::media::convert {

Nv12Frame Nv12Frame::black(std::uint32_t width, std::uint32_t height) {
    Nv12Frame f;
    f.width = width;
    f.height = height;
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    // Fills everything with neutral chroma, then overwrites the luma part with 16, black in
    // limited range. A 4×2 picture has 8 luma and 4 chroma bytes. Width and height are expected to
    // be even.
    f.data.assign(luma * 3 / 2, 128);
    std::fill_n(f.data.begin(), luma, 16);
    return f;
}

std::string Nv12ConvertError::text() const {
    switch (kind) {
        case Kind::BadSize: return fmt::format("kare boyutu geçersiz: {}×{} (çift ve sıfırdan büyük olmalı)", width, height);
        case Kind::SourceTooShort: return "kaynak görüntü beklenenden kısa";
        case Kind::TargetMismatch: return "hedef kare boyutu uyuşmuyor";
    }
    return {};
}

base::Status<Nv12ConvertError> bgra_to_nv12(std::span<const std::uint8_t> source, std::uint32_t stride,
                                      std::uint32_t width, std::uint32_t height, Nv12Frame& target) {
    using K = Nv12ConvertError::Kind;
    // Must come first: a height of zero would wrap around in the length check below.
    if (width == 0 || height == 0 || (width & 1) || (height & 1)) return base::Err{Nv12ConvertError{K::BadSize, width, height}};
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(width) * 4;
    // Computed in 64 bits so large sizes cannot wrap. A 4×2 picture with stride 20 needs 20 + 16 =
    // 36 bytes.
    if (stride < row_bytes || source.size() < (static_cast<std::uint64_t>(height) - 1) * stride + row_bytes) {
        return base::Err{Nv12ConvertError{K::SourceTooShort, width, height}};
    }
    const std::size_t luma_size = static_cast<std::size_t>(width) * height;
    // The target is never resized here, and is left untouched on each error.
    if (target.width != width || target.height != height || target.data.size() != luma_size * 3 / 2) {
        return base::Err{Nv12ConvertError{K::TargetMismatch, width, height}};
    }
    std::span<std::uint8_t> all(target.data);
    platform::convert::bgra_to_nv12_planes(source, stride, width, height, all.first(luma_size), all.subspan(luma_size));
    return base::ok;
}

}  // namespace ryn::media::convert
