#pragma once
// NV12 pictures in memory and the processor conversion from BGRA screen rows (BT.709, limited
// range), shared by the capture loop, the frame converter and the software encoder.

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
// worker threads.
base::Status<Nv12ConvertError> bgra_to_nv12(std::span<const std::uint8_t> source, std::uint32_t stride,
                                      std::uint32_t width, std::uint32_t height, Nv12Frame& target);

// Converts one band of row pairs: `luma` holds whole pairs of luma rows, `chroma` whole chroma
// rows; the band starts at chroma row `first_chroma_row` (source rows 2*first_chroma_row on).
void bgra_to_nv12_rows(std::span<const std::uint8_t> source, std::uint32_t stride, std::uint32_t width,
                       std::uint32_t first_chroma_row, std::span<std::uint8_t> luma,
                       std::span<std::uint8_t> chroma);

// The same band conversion with the plain formulas only (reference for the vector path).
void bgra_to_nv12_rows_scalar(std::span<const std::uint8_t> source, std::uint32_t stride,
                              std::uint32_t width, std::uint32_t first_chroma_row,
                              std::span<std::uint8_t> luma, std::span<std::uint8_t> chroma);

// Number of worker threads a frame of this size is split over (1 = the calling thread alone).
std::uint32_t nv12_worker_count(std::uint32_t width, std::uint32_t height, std::uint32_t processors);

}  // namespace ryn::media::convert
