#pragma once
// The capture job: set-up of the source and an encoder probe, then the loop of passes that
// builds the pipeline when somebody watches, paces and takes frames, encodes them, hands the
// chunks out and recovers from failures with bounded retries.

#include <functional>
#include <memory>
#include <optional>

#include "media/encode/hardware_encoder.hpp"
#include "media/convert/frame_converter.hpp"
#include "media/source/capture_types.hpp"
#include "media/encode/software_encoder.hpp"
#include "media/pipeline/capture_platform.hpp"
#include "media/pipeline/capture_shared.hpp"
#include "media/pipeline/subscribers.hpp"
#include "media/test_pattern/test_pattern.hpp"
#include "media/capture/screen_capture.hpp"

namespace ryn::media::pipeline {

using Duration = std::chrono::nanoseconds;
using Instant = CaptureClock::time_point;

// Setup report: nothing = success.
using SetupReport = std::optional<source::CaptureFailure>;

// Runs on the capture thread. `report` is called exactly once with the setup outcome.
void run_capture_job(std::function<void(SetupReport)> report, source::CaptureConfig config,
                     std::shared_ptr<CaptureShared> shared, CapturePlatform platform);

// Frame pacing helpers.
Duration frame_interval_for(std::uint32_t fps, bool hardware);
Instant next_frame_deadline(Instant previous, Instant now, Duration interval);

}  // namespace ryn::media::pipeline
