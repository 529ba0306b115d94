#pragma once
// The session's video reader: every unidirectional stream the host opens carries one video run,
// each access unit as the 5-byte record header and its bytes; frames go into the frame queue.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/host_time.hpp"
#include "net/quic/connection.hpp"
#include "net/stream/byte_stream.hpp"
#include "viewer/session/command_channel.hpp"
#include "viewer/session/frame_queue.hpp"
#include "viewer/session/session_info.hpp"

namespace ryn::viewer::session {

struct ViewerVideoCounters {
    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> frames_dropped{0};
    // Wall-clock instants (milliseconds since the epoch, 0 until then) of the session's first video
    // record taken off the stream and first frames handed to the front end: two of the steps from
    // a connect to its first picture, which the benchmarks print.
    std::atomic<std::int64_t> first_record_ms{0};
    std::atomic<std::int64_t> first_handed_ms{0};
};

// Milliseconds since the epoch now, as the front end's page counts them.
std::int64_t wall_clock_ms();
// Notes `slot`'s first instant: true for the call that set it.
bool note_first(std::atomic<std::int64_t>& slot);

// `timer` (the real clock when absent) waits out the key-frame requests held back by their limit.
asio::awaitable<void> read_video_frames(CommandSender commands, net::quic::ConnectionPtr connection,
                                        std::shared_ptr<ViewerVideoCounters> counters,
                                        std::shared_ptr<VideoFrameQueue> queue, base::NowFn clock,
                                        std::shared_ptr<base::TaskClock> timer = nullptr);
// Serves one video stream until it ends or breaks; false when the queue's consumer is gone. A
// key-frame request that the once-a-second limit held back goes out when the second has passed,
// whether or not another frame arrives by then (on a still screen none does).
asio::awaitable<bool> read_video_stream(net::stream::RecvStream& stream, const CommandSender& commands,
                                        ViewerVideoCounters& counters, VideoFrameQueue& queue,
                                        std::optional<std::chrono::steady_clock::time_point>& last_request,
                                        const base::NowFn& clock, base::TaskClock& timer);

}  // namespace ryn::viewer::session
