#pragma once
// What the session's own tasks need of the connection and of the control stream, as two small
// interfaces: the QUIC session implements them for real, tests with in-memory fakes.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/session/bitrate.hpp"
#include "host/session/cursor_forward.hpp"
#include "media/source/video_source.hpp"

namespace ryn::host::session {

// The host-to-viewer control messages the session's tasks send. Each call writes one whole
// message under the session's control-writer lock (granted in request order) and reports whether
// the write succeeded.
class ControlWriter {
public:
    virtual ~ControlWriter() = default;
    virtual asio::awaitable<bool> video_start(const media::source::VideoInfo& info) = 0;
    virtual asio::awaitable<bool> video_stop() = 0;
    virtual asio::awaitable<bool> video_stats(const VideoStatsFigures& stats) = 0;
    // Shape before position, all under one hold of the lock.
    virtual asio::awaitable<bool> cursor(const std::vector<CursorMsg>& messages) = 0;
    virtual asio::awaitable<bool> input_status(bool ok, const std::string& reason) = 0;
};

// One unidirectional stream the host opened for video.
class VideoStreamOut {
public:
    virtual ~VideoStreamOut() = default;
    virtual asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) = 0;
    virtual void finish() = 0;
    virtual void set_priority(int priority) = 0;
};

// The connection as the video sender and the statistics tasks see it.
class SessionLink {
public:
    virtual ~SessionLink() = default;
    virtual asio::awaitable<std::unique_ptr<VideoStreamOut>> open_uni() = 0;  // null: failed
    virtual ConnectionFigures figures() const = 0;
    virtual bool is_closed() const = 0;
};

// Shared between the video sender (adds) and the bit-rate controller (takes and resets).
struct VideoSendCounters {
    std::atomic<std::uint64_t> wait_us{0};
    std::atomic<std::uint64_t> dropped_frames{0};
    // When the session's first video record was handed to the connection, in nanoseconds of the
    // session's clock (0: not yet).
    std::atomic<std::int64_t> first_record_ns{0};
};

}  // namespace ryn::host::session
