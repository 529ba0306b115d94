/*
 * Builds a luma row of eight bars, copies it down the frame, paints the moving band over the
 * middle third and resets chroma to neutral, with the counter in the caller's state as the sole
 * thing that changes from one frame to the next.
 */
#include "media/test_pattern/test_pattern.hpp"

#include <algorithm>
#include <cstring>

namespace ryn::media::test_pattern {

void render_test_pattern(TestPatternState& state, convert::Nv12Frame& target) {
    static constexpr std::uint8_t kBars[8] = {235, 180, 140, 100, 80, 60, 40, 16};
    state.frame_counter += 1;
    const std::uint32_t w = state.width;
    const std::uint32_t h = state.height;
    const std::size_t luma_size = static_cast<std::size_t>(w) * h;
    if (target.width != w || target.height != h || target.data.size() != luma_size * 3 / 2) {
        target = convert::Nv12Frame::black(w, h);
    }
    // Returns before the modulo and divisions by w below, which an empty frame would turn into
    // division by zero.
    if (w == 0 || h == 0) return;

    const std::uint64_t pos = (state.frame_counter * 7) % w;
    std::uint64_t half = w / 10;
    if (half < 2) half = 1;
    // The band is cut at the edges, not wrapped. With w = 1920, frame 1 gives pos 7 and half 192,
    // so it covers columns 0 to 198.
    const std::uint64_t band_begin = pos > half ? pos - half : 0;
    const std::uint64_t band_end = std::min<std::uint64_t>(pos + half, w);
    const auto band_value = static_cast<std::uint8_t>(state.frame_counter & 0xFF);

    std::uint8_t* row0 = target.data.data();
    for (std::uint32_t x = 0; x < w; ++x) {
        row0[x] = kBars[std::min<std::uint64_t>(static_cast<std::uint64_t>(x) * 8 / w, 7)];
    }
    for (std::uint32_t y = 1; y < h; ++y) std::memcpy(row0 + static_cast<std::size_t>(y) * w, row0, w);
    for (std::uint32_t y = h / 3; y < (2 * h) / 3; ++y) {
        std::uint8_t* row = row0 + static_cast<std::size_t>(y) * w;
        std::fill(row + band_begin, row + band_end, band_value);
    }
    std::fill(target.data.begin() + static_cast<std::ptrdiff_t>(luma_size), target.data.end(), 128);
}

}  // namespace ryn::media::test_pattern
