#pragma once
// The interface through which a host session drives the capture: ten operations, in this order.
// None of them fails or blocks beyond a short lock, so they may be called from the asynchronous
// runtime's threads.

#include <cstdint>
#include <optional>
#include <string>

#include "media/cursor/cursor_bitmap.hpp"
#include "media/source/chunk_channel.hpp"
#include "media/source/encoded_chunk.hpp"

namespace ryn::media::source {

// Picture size and rate of the video (the session protocol's VideoInfo carries the same fields).
struct VideoInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t fps = 0;
    friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

// Snapshot of the capture job's counters (running totals since the job started).
struct CaptureStats {
    std::string encoder;            // display name of the encoder in use
    bool hardware = false;          // the encoder is a hardware encoder
    std::uint32_t fps = 0;          // configured frame rate (clamped)
    std::uint32_t bitrate = 0;      // configured bit rate (clamped), not the current target
    std::uint64_t frames_captured = 0;
    std::uint64_t frames_encoded = 0;
    std::uint64_t encode_time_us = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t chunks_dropped = 0;
};

inline constexpr std::uint32_t kMinBitrate = 200000;
inline constexpr std::uint32_t kMaxBitrate = 50000000;
inline constexpr std::size_t kMaxSubscribers = 8;
inline constexpr std::size_t kSubscriberCapacity = 2;

class VideoSource {
public:
    virtual ~VideoSource() = default;

    // 0: current picture size and rate.
    virtual VideoInfo video_info() const = 0;
    // 1: a new subscriber's stream of chunks (capacity 2). At most 8 subscribers; a refused or
    // late subscriber gets a stream that has already ended.
    virtual ChunkReceiver subscribe() = 0;
    // 2: the next encoded picture should be a key frame.
    virtual void request_key_frame() = 0;
    // 3: the session's wanted bit rate, clamped to 200000..50000000; nothing clears it. Only a
    // target below the configured bit rate takes effect.
    virtual void set_target_bitrate(std::optional<std::uint32_t> bits_per_second) = 0;
    // 4: counters.
    virtual CaptureStats stats() const = 0;
    // 5: true while a monitor (not the test pattern) is the source.
    virtual bool is_capturing() const = 0;
    // 6: true = one more viewer draws the cursor itself, false = one fewer (never below 0). While
    // the count is above 0 the cursor is left out of the picture where the system allows it.
    virtual void set_separate_cursor(bool more) = 0;
    // 7: true while the cursor is actually left out of the captured picture.
    virtual bool cursor_excluded() const = 0;
    // 8: one sample of the cursor; nothing when no monitor is being captured.
    virtual std::optional<cursor::CursorSample> sample_cursor() = 0;
    // 9: true = one more viewer is being admitted and may soon subscribe, false = one fewer (never
    // below 0). While the count is above 0 and nobody watches, what the pipeline needs besides the
    // screen's pixels (display connection, shared memory, encoder) is made ready, so the first
    // picture follows the admission at once. The screen is read only while somebody subscribes.
    virtual void hold_ready(bool more) { (void)more; }
};

}  // namespace ryn::media::source
