#pragma once
// The bounded queue of received video frames between the session's video reader and the front
// end's poll. The reader never waits on it: a full queue drops the frame instead of growing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ryn::viewer {

struct ReceivedVideoFrame {
    std::shared_ptr<const std::vector<std::uint8_t>> data;  // one H.264 access unit, Annex-B
    bool key_frame = false;
};

inline constexpr std::size_t kVideoFrameQueueCapacity = 32;
inline constexpr std::size_t kMaxVideoFrameBytes = 8'388'608;

class VideoFrameQueue {
public:
    enum class Offer { queued, full, consumer_gone };

    explicit VideoFrameQueue(std::size_t capacity = kVideoFrameQueueCapacity) : capacity_(capacity) {}

    Offer try_push(ReceivedVideoFrame frame);
    // Up to `max` frames, oldest first, without waiting.
    std::vector<ReceivedVideoFrame> take_up_to(std::size_t max);
    std::size_t size() const;
    void close_consumer();

private:
    mutable std::mutex mutex_;
    std::deque<ReceivedVideoFrame> frames_;
    std::size_t capacity_;
    bool consumer_gone_ = false;
};

// The consuming end kept in the session handle; dropping it tells the reader nobody polls any more.
class VideoFrameReceiver {
public:
    explicit VideoFrameReceiver(std::shared_ptr<VideoFrameQueue> q) : q_(std::move(q)) {}
    VideoFrameReceiver(const VideoFrameReceiver&) = delete;
    VideoFrameReceiver& operator=(const VideoFrameReceiver&) = delete;
    ~VideoFrameReceiver() {
        if (q_) q_->close_consumer();
    }
    std::vector<ReceivedVideoFrame> take_up_to(std::size_t max) { return q_->take_up_to(max); }
    std::size_t size() const { return q_->size(); }

private:
    std::shared_ptr<VideoFrameQueue> q_;
};

}  // namespace ryn::viewer
