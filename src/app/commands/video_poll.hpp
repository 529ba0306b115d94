#pragma once
// The front end's video poll: the one consumer of a session's frame queue, and the binary reply
// it gets.

#include <cstdint>
#include <vector>

#include "viewer/session/frame_queue.hpp"

namespace ryn::app {

// One batch: at most 64 frames; with 8 or more, the frames before the newest key frame among them
// are dropped (they cannot be shown any more).
std::vector<viewer::ReceivedVideoFrame> poll_video_frames(viewer::VideoFrameReceiver& rx);

// Byte 0xB2, then per frame a flag byte, a 4-byte little-endian length and the bytes.
std::vector<std::uint8_t> encode_video_poll_reply(const std::vector<viewer::ReceivedVideoFrame>& frames);

}  // namespace ryn::app
