#pragma once
// What one sharing run needs of the capture job: its video for the host engine, its state for
// the event thread, its own frame rate and bit rate for the chosen quality, and its stop. The
// program's capture job sits behind it; tests put a scripted one in.

#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "base/watch.hpp"
#include "media/source/capture_types.hpp"
#include "media/source/errors.hpp"
#include "media/source/video_source.hpp"

namespace ryn::media::pipeline {
class CaptureHandle;
}

namespace ryn::app::hosting {

class SharingCapture {
public:
    virtual ~SharingCapture() = default;
    virtual std::shared_ptr<media::source::VideoSource> video() = 0;
    virtual base::WatchReceiver<media::source::CaptureState> status() = 0;
    virtual void set_bitrate(std::uint32_t bits_per_second) = 0;
    virtual void set_frame_rate(std::uint32_t fps) = 0;
    // Blocks until the job has ended (the job bounds its own wait).
    virtual void stop() = 0;
    // The encoder the job runs with; nothing when it cannot tell.
    virtual std::optional<media::source::EncoderInfo> encoder_info() { return std::nullopt; }
};

using CaptureStarter =
    std::function<base::Result<std::shared_ptr<SharingCapture>, media::source::CaptureFailure>(const media::source::CaptureConfig&)>;

std::shared_ptr<SharingCapture> wrap_capture_handle(std::shared_ptr<media::pipeline::CaptureHandle> handle);
// The capture job on this machine's screen.
CaptureStarter machine_capture_starter();

}  // namespace ryn::app::hosting
