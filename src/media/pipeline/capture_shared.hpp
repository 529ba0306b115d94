#pragma once
// The record one capture job shares with every handle: wake object, published state and video
// size, pending subscribers, encoder description, counters and flags.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/source/capture_types.hpp"
#include "media/source/chunk_channel.hpp"
#include "media/source/video_source.hpp"
#include "media/pipeline/capture_wake.hpp"
#include "base/watch.hpp"

namespace ryn::media::pipeline {

// Instants of the pipeline's latest start, in nanoseconds of the capture clock (0: not reached).
// The display connection and the encoder may be ready before the screen is first read.
struct StartupMarks {
    std::atomic<std::int64_t> capture_ready{0};    // display connection and shared memory
    std::atomic<std::int64_t> encoder_open{0};
    std::atomic<std::int64_t> reading_started{0};  // a subscriber made the pipeline read the screen
    std::atomic<std::int64_t> first_grab{0};       // first picture taken after that
    std::atomic<std::int64_t> first_encode{0};     // first key frame handed to the subscribers
};

struct CaptureShared {
    CaptureShared(std::uint32_t fps_, std::uint32_t bitrate_)
        : video_info(base::WatchCell<source::VideoInfo>::create(source::VideoInfo{0, 0, static_cast<std::uint8_t>(std::min(fps_, 255u))})),
          configured_bitrate(bitrate_),
          fps(fps_) {}

    CaptureWake wake;
    std::shared_ptr<base::WatchCell<source::CaptureState>> state = base::WatchCell<source::CaptureState>::create(source::CaptureState::idle());
    std::shared_ptr<base::WatchCell<source::VideoInfo>> video_info;

    std::mutex pending_mutex;
    std::vector<source::ChunkSender> pending_subscribers;

    std::mutex encoder_mutex;
    source::EncoderInfo encoder;

    std::mutex failure_mutex;
    std::optional<source::CaptureFailure> last_failure;

    std::atomic<std::uint64_t> frames_captured{0};
    std::atomic<std::uint64_t> frames_encoded{0};
    std::atomic<std::uint64_t> key_frames{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> chunks_dropped{0};
    std::atomic<std::uint64_t> frames_skipped{0};
    std::atomic<std::uint64_t> restarts{0};
    std::atomic<std::uint64_t> encode_time_us{0};

    std::mutex monitor_mutex;
    std::optional<std::string> captured_monitor;

    // Both may change while the job runs (the sharing's quality or its viewer's route changed);
    // the loop picks them up when woken.
    std::atomic<std::uint32_t> configured_bitrate;
    std::atomic<std::uint32_t> target_bitrate{0};
    std::atomic<std::uint32_t> fps;
    std::atomic<std::int32_t> separate_cursor_viewers{0};
    std::atomic<std::int32_t> ready_holders{0};
    StartupMarks startup;
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> key_frame_requested{false};
    std::atomic<bool> cursor_excluded{false};

    void set_last_failure(std::optional<source::CaptureFailure> f) {
        std::lock_guard lock(failure_mutex);
        last_failure = std::move(f);
    }
    std::optional<std::string> monitor_name() {
        std::lock_guard lock(monitor_mutex);
        return captured_monitor;
    }
};

// Target below the configured rate wins; the result is clamped to 200000..50000000.
std::uint32_t effective_bitrate(const CaptureShared& shared);

}  // namespace ryn::media::pipeline
