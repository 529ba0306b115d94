#pragma once
// The one BGRA -> NV12 converter (full-range RGB in, BT.709 limited range out: Y in 16..235,
// Cb/Cr in 16..240), used by the software encoder's frames and by the video processor alike. The
// screen arrives in memory, so the conversion runs on the processor: vector code, and frames of
// 1280x720 pixels or more split into bands on up to 4 worker threads.

#include <cstdint>
#include <span>

namespace ryn::platform::convert {

// Converts the top-left `width` x `height` pixels of `source` (rows `stride` bytes apart, alpha
// ignored; a wider or taller picture is cropped, never scaled) into `luma` (width x height) and
// `chroma` (height/2 rows of width bytes: Cb, Cr pairs, one per 2x2 block). The caller has checked
// that width and height are even and non-zero, and that every span is large enough.
void bgra_to_nv12_planes(std::span<const std::uint8_t> source, std::uint32_t stride, std::uint32_t width,
                         std::uint32_t height, std::span<std::uint8_t> luma, std::span<std::uint8_t> chroma);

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

}  // namespace ryn::platform::convert
