#pragma once
// The synthetic picture source used instead of a monitor: eight grey bars with a band in the
// middle third that moves 7 pixels per frame and steps its brightness by one each frame.

#include <cstdint>

#include "media/convert/nv12_frame.hpp"

namespace ryn::media::test_pattern {

struct TestPatternState {
    std::uint64_t frame_counter = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Advances the counter and draws the next frame into `target`, resizing it when needed.
void render_test_pattern(TestPatternState& state, convert::Nv12Frame& target);

}  // namespace ryn::media::test_pattern
