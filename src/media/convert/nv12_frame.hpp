#pragma once
// NV12 pictures in memory and the checked conversion of BGRA screen rows into them (BT.709,
// limited range, through the one converter of platform/convert), shared by the capture loop, the
// frame converter and the software encoder.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ryn::media::convert {

// Luma plane (width x height, stride = width), then the chroma plane (height/2 rows of width
// bytes: Cb, Cr pairs, one per 2x2 block). Width and height are even and non-zero.
struct Nv12Frame {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // A black picture (luma 16, chroma 128) of the given size.
    static Nv12Frame black(std::uint32_t width, std::uint32_t height);
    std::size_t expected_size() const { return static_cast<std::size_t>(width) * height * 3 / 2; }
};

struct Nv12ConvertError {
    enum class Kind { BadSize, SourceTooShort, TargetMismatch };
    Kind kind = Kind::BadSize;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string text() const;
    friend bool operator==(const Nv12ConvertError&, const Nv12ConvertError&) = default;
};

// Converts one BGRA image (rows `stride` bytes apart, alpha ignored) into `target`, which must
// already have the size. Frames of 1280x720 pixels or more are split into bands on up to 4
// worker threads (platform::convert::bgra_to_nv12_planes).
base::Status<Nv12ConvertError> bgra_to_nv12(std::span<const std::uint8_t> source, std::uint32_t stride,
                                      std::uint32_t width, std::uint32_t height, Nv12Frame& target);

}  // namespace ryn::media::convert
