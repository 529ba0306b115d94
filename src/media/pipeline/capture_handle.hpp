#pragma once
// Starting a capture job and the handle the application keeps: the VideoSource operations, the
// job's state, the encoder in use, the cursor sampler and the stop.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "media/source/capture_types.hpp"
#include "media/source/video_source.hpp"
#include "media/pipeline/capture_platform.hpp"
#include "media/pipeline/capture_shared.hpp"
#include "media/capture/screen_capture.hpp"

namespace ryn::media::pipeline {

struct JobExit;

// The cursor sampler's cache (one per handle).
struct CursorCache {
    std::optional<std::uint64_t> last_handle;
    std::shared_ptr<const cursor::CursorBitmap> shape;
    std::string monitor_name;
    std::optional<CaptureClock::time_point> looked_up_at;
    std::optional<platform::capture::Rect> monitor_rect;
};

// The pipeline's latest start as instants of the capture clock; each is empty until reached.
struct PipelineStartup {
    std::optional<CaptureClock::time_point> capture_ready, encoder_open, reading_started, first_grab, first_encode;
};

class CaptureHandle final : public source::VideoSource {
public:
    CaptureHandle(std::shared_ptr<CaptureShared> shared, std::shared_ptr<JobExit> exit, CapturePlatform platform);
    ~CaptureHandle() override;

    // Blocks for at most 3 s; idempotent.
    void stop();
    base::WatchReceiver<source::CaptureState> subscribe_state() const;
    // The job's own bit rate (clamped to 200000..50000000) and frame rate (clamped to 1..60),
    // changed while it runs; the capture thread is woken to pick each one up.
    void set_configured_bitrate(std::uint32_t bits_per_second);
    void set_frame_rate(std::uint32_t fps);
    source::EncoderInfo encoder_info() const;

    source::VideoInfo video_info() const override;
    source::ChunkReceiver subscribe() override;
    void request_key_frame() override;
    void set_target_bitrate(std::optional<std::uint32_t> bits_per_second) override;
    source::CaptureStats stats() const override;
    bool is_capturing() const override;
    void set_separate_cursor(bool more) override;
    bool cursor_excluded() const override;
    std::optional<cursor::CursorSample> sample_cursor() override;
    void hold_ready(bool more) override;
    PipelineStartup startup() const;

    // For tests and the status report.
    std::int32_t separate_cursor_viewers() const { return shared_->separate_cursor_viewers.load(); }
    std::int32_t ready_holders() const { return shared_->ready_holders.load(); }
    std::uint32_t target_bitrate() const { return shared_->target_bitrate.load(); }
    std::uint64_t key_frames() const { return shared_->key_frames.load(); }
    std::uint64_t restarts() const { return shared_->restarts.load(); }
    std::uint64_t frames_skipped() const { return shared_->frames_skipped.load(); }
    std::optional<source::CaptureFailure> last_failure() const;

private:
    std::shared_ptr<CaptureShared> shared_;
    std::mutex exit_mutex_;
    std::shared_ptr<JobExit> exit_;
    std::mutex cursor_mutex_;
    CursorCache cursor_;
    CapturePlatform platform_;
};

// Clamps the configuration, starts the thread "ryn-capture" and waits for its setup report.
base::Result<std::shared_ptr<CaptureHandle>, source::CaptureFailure> start_capture(
    source::CaptureConfig config, CapturePlatform platform = default_capture_platform(),
    std::chrono::nanoseconds setup_timeout = std::chrono::seconds(20));

// The configuration after the start clamps (and the encoder switch of the environment).
source::CaptureConfig clamp_capture_config(source::CaptureConfig config);

// Monitors of the machine, primary first.
std::vector<capture::MonitorInfo> list_monitors();

}  // namespace ryn::media::pipeline
