#pragma once
// The front end's video poll: the one consumer of a session's frame queue, and the binary reply
// it gets.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

#include "viewer/session/frame_queue.hpp"

namespace ryn::app::commands {

inline constexpr std::size_t kMaxFramesPerPoll = 64;
inline constexpr std::chrono::milliseconds kVideoPollWait{60};

// Takes the receiver's poll lock, waits at most `wait` for a first frame (woken as soon as one is
// queued or the session's video reader ends), then takes what is queued without waiting, at most
// 64 frames in all; the batch is then trimmed by trim_video_batch.
asio::awaitable<std::vector<viewer::session::ReceivedVideoFrame>> poll_video_frames(
    viewer::session::VideoFrameReceiver& rx, std::chrono::nanoseconds wait = kVideoPollWait);

// With 8 or more frames, the frames before the newest key frame among them are dropped (they
// cannot be shown any more); 7 or fewer are kept whole.
void trim_video_batch(std::vector<viewer::session::ReceivedVideoFrame>& frames);

// Byte 0xB2, then per frame a flag byte, a 4-byte little-endian length and the bytes. Frames of
// length 0 are left out (the page's reader stops at a zero length), and with no frame left the
// reply is empty: no lead byte either.
std::vector<std::uint8_t> encode_video_poll_reply(const std::vector<viewer::session::ReceivedVideoFrame>& frames);

}  // namespace ryn::app::commands
