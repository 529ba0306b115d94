#pragma once
// The moving test pattern as tests share it: a capture configuration of the given size and rate on
// the software encoder, so a test's picture does not depend on the machine's graphics hardware.

#include <cstdint>

#include "media/source/capture_types.hpp"

namespace ryn::testing {

inline media::source::CaptureConfig test_pattern_config(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fps) {
    media::source::CaptureConfig c;
    c.source = media::source::TestPatternSource{width, height};
    c.fps = fps;
    c.hardware_encoder = false;
    return c;
}

}  // namespace ryn::testing
