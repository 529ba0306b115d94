#pragma once
// The facilities a capture job runs on. The default is the real machine (X11 from $DISPLAY,
// libavcodec encoders); tests put scripted ones in.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/capture/backend.hpp"
#include "platform/cursor/cursor_source.hpp"
#include "platform/convert/video_processor.hpp"
#include "platform/encoder/transform.hpp"

namespace ryn::media::pipeline {

using CaptureClock = std::chrono::steady_clock;

struct CapturePlatform {
    std::shared_ptr<platform::capture::Backend> capture;
    std::shared_ptr<platform::encoder::Library> encoders;  // nothing: the encoder library is missing
    std::string encoders_error;                        // why it is missing
    std::shared_ptr<platform::cursor::CursorSource> cursor;
    std::shared_ptr<platform::convert::GpuFaults> gpu_faults;
    std::function<CaptureClock::time_point()> now = [] { return CaptureClock::now(); };
};

CapturePlatform default_capture_platform();

}  // namespace ryn::media::pipeline
