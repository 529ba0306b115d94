#include "viewer/session/video_reader.hpp"

#include <array>

#include "net/framing/framing.hpp"
#include "net/quic/stream.hpp"
#include "wire/video_record.hpp"

namespace ryn::viewer {

asio::awaitable<bool> read_video_stream(stream::RecvStream& stream, const CommandSender& commands,
                                        ViewerVideoCounters& counters, VideoFrameQueue& queue,
                                        std::optional<std::chrono::steady_clock::time_point>& last_request,
                                        const host::NowFn& clock) {
    bool awaiting_key = false;
    for (;;) {
        protocol::VideoRecordHeaderBytes bytes{};
        if (!co_await framing::read_exact_frame_bytes(stream, bytes)) co_return true;
        const auto header = protocol::read_video_record_header(bytes);
        if (!header) co_return true;
        const std::uint32_t length = header->payload_length;
        const bool key = header->key_frame;
        auto payload = co_await framing::read_frame_payload(stream, length);
        if (!payload) co_return true;
        counters.frames_received.fetch_add(1, std::memory_order_relaxed);
        counters.bytes_received.fetch_add(length, std::memory_order_relaxed);
        if (awaiting_key && !key) {
            counters.frames_dropped.fetch_add(1, std::memory_order_relaxed);
            request_keyframe_throttled(commands, last_request, host::read_clock(clock));
            continue;
        }
        auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload));
        std::size_t displaced = 0;
        const auto offer = queue.try_push(ReceivedVideoFrame{std::move(data), key}, &displaced);
        counters.frames_dropped.fetch_add(displaced, std::memory_order_relaxed);
        switch (offer) {
            case VideoFrameQueue::Offer::consumer_gone: co_return false;
            case VideoFrameQueue::Offer::full:
                counters.frames_dropped.fetch_add(1, std::memory_order_relaxed);
                awaiting_key = true;
                request_keyframe_throttled(commands, last_request, host::read_clock(clock));
                break;
            case VideoFrameQueue::Offer::queued: awaiting_key = false; break;
        }
    }
}

asio::awaitable<void> read_video_frames(CommandSender commands, quic::ConnectionPtr connection,
                                        std::shared_ptr<ViewerVideoCounters> counters,
                                        std::shared_ptr<VideoFrameQueue> queue, host::NowFn clock) {
    // However the reader ends, a poll waiting for the next frame stops waiting.
    struct ProducerEnd {
        VideoFrameQueue& q;
        ~ProducerEnd() { q.close_producer(); }
    } end{*queue};
    std::optional<std::chrono::steady_clock::time_point> last_request;
    for (;;) {
        auto next = co_await connection->accept_uni();
        if (!next) co_return;
        quic::RecvStream s = std::move(*next);
        if (!co_await read_video_stream(s, commands, *counters, *queue, last_request, clock)) co_return;
    }
}

}  // namespace ryn::viewer
