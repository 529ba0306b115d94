#pragma once
// From a captured BGRA frame to NV12: on the "card" through the video processor into a ring of
// three NV12 textures (hardware encoder), or into the loop's NV12 memory frame (software encoder).

#include <array>
#include <memory>
#include <optional>
#include <variant>

#include "media/convert/nv12_frame.hpp"
#include "platform/capture/backend.hpp"
#include "platform/convert/video_processor.hpp"
#include "media/capture/screen_capture.hpp"

namespace ryn::media::convert {


struct FrameConverter {
    bool produced = false;
    std::uint32_t last_index = 0;
    std::array<std::shared_ptr<platform::convert::Nv12Texture>, 3> outputs;
    std::unique_ptr<platform::convert::VideoProcessor> processor;
    std::uint32_t input_width = 0, input_height = 0;
    std::uint32_t next_index = 0;
    std::optional<platform::capture::Texture> intermediate;
    bool direct_input_failed = false;
    std::uint32_t output_width = 0, output_height = 0;

    std::shared_ptr<const platform::convert::Nv12Texture> current() const { return produced ? outputs[last_index] : nullptr; }
};

// Converts `texture` on the card into the next output of the ring; builds or rebuilds the
// converter in `slot` for this input size. Errors are Frame "ekran kartı dönüşümü: ...".
base::Result<std::shared_ptr<const platform::convert::Nv12Texture>, source::CaptureError> convert_gpu(std::unique_ptr<FrameConverter>& slot,
                                                                         const platform::capture::Texture& texture,
                                                                         std::uint32_t output_width,
                                                                         std::uint32_t output_height,
                                                                         const std::shared_ptr<platform::convert::GpuFaults>& faults);

struct SizeChange {};
struct NoFrame {};
struct Converted {};
// What taking a frame gave: a frame (for the card path), nothing new, or a new size.
using TakeResult = std::variant<platform::capture::Frame, NoFrame, SizeChange>;

// Takes the newest frame of the session and checks its size and format.
base::Result<TakeResult, source::CaptureError> take_frame(capture::CaptureSession& session);
// The memory path: takes the newest frame and converts it into `frame`.
base::Result<std::variant<Converted, NoFrame, SizeChange>, source::CaptureError> convert_memory(capture::CaptureSession& session, Nv12Frame& frame);

}  // namespace ryn::media::convert
