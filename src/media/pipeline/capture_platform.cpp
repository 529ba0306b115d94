/*
 * Assembles the default capture facilities and picks the bitrate to encode at from two shared
 * atomics.
 */
#include "media/pipeline/capture_platform.hpp"

#include <algorithm>

#include "media/pipeline/capture_shared.hpp"

namespace ryn::media::pipeline {

CapturePlatform default_capture_platform() {
    CapturePlatform p;
    p.capture = platform::capture::make_x11_backend();
    auto lib = platform::encoder::load_library();
    if (lib) {
        // A failed load still returns a platform: encoders stays null and encoders_error holds the
        // reason.
        p.encoders = *lib;
    } else {
        p.encoders_error = lib.error();
    }
    p.cursor = platform::cursor::make_x11_cursor_source();
    return p;
}

std::uint32_t effective_bitrate(const CaptureShared& shared) {
    const std::uint32_t target = shared.target_bitrate.load();
    const std::uint32_t configured = shared.configured_bitrate.load();
    // Zero means no target: configured 8000000 with target 0 stays 8000000, with target 3000000
    // gives 3000000.
    const std::uint32_t rate = (target != 0 && target < configured) ? target : configured;
    return std::clamp(rate, source::kMinBitrate, source::kMaxBitrate);
}

}  // namespace ryn::media::pipeline
