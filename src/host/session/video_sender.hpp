#pragma once
// The session's video stream: subscribes to the capture, announces each stream on the control
// stream, writes one record per access unit (4-byte big-endian length, a flag byte, the payload)
// and protects the link: it waits while too much is unsent, drops frames and resynchronises on a
// key frame when it cannot keep up, detects stalls and reopens the stream after it ends.

#include <asio/awaitable.hpp>

#include <memory>

#include "base/async_tools.hpp"
#include "host/session/session_io.hpp"
#include "wire/video_record.hpp"

namespace ryn::host::session {

// Writes one video record: the 5-byte header, then the payload, as two writes.
asio::awaitable<bool> write_video_record(VideoStreamOut& out, std::span<const std::uint8_t> payload, bool key_frame);

struct VideoSenderDeps {
    std::shared_ptr<media::source::VideoSource> video;
    std::shared_ptr<SessionLink> link;
    std::shared_ptr<ControlWriter> control;
    std::shared_ptr<VideoSendCounters> counters;
    std::shared_ptr<base::TaskClock> clock;
};

asio::awaitable<void> send_video_stream(VideoSenderDeps deps, media::source::VideoInfo info);

}  // namespace ryn::host::session
