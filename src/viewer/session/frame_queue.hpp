#pragma once
// The bounded queue of received video frames between the session's video reader and the front
// end's poll. The reader never waits on it: a full queue drops a delta frame instead of growing,
// and a key frame takes the place of the frames waiting (it makes them unnecessary).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async_tools.hpp"

namespace ryn::viewer::session {

struct ReceivedVideoFrame {
    std::shared_ptr<const std::vector<std::uint8_t>> data;  // one H.264 access unit, Annex-B
    bool key_frame = false;
};

inline constexpr std::size_t kVideoFrameQueueCapacity = 32;

class VideoFrameQueue {
public:
    enum class Offer { queued, full, consumer_gone };

    explicit VideoFrameQueue(std::size_t capacity = kVideoFrameQueueCapacity) : capacity_(capacity) {}

    // `displaced`: set to the number of waiting frames a key frame took the place of.
    Offer try_push(ReceivedVideoFrame frame, std::size_t* displaced = nullptr);
    // Up to `max` frames, oldest first, without waiting.
    std::vector<ReceivedVideoFrame> take_up_to(std::size_t max);
    std::size_t size() const;
    void close_consumer();
    // The video reader has ended: a waiting consumer wakes, and there is nothing more to wait for.
    void close_producer();
    bool producer_closed() const;

    // The one waiting consumer's wake-up, called without the queue's lock after a frame is queued
    // or the producer ends; an empty function clears it. Whoever sets it checks the queue after
    // setting it, so a frame queued just before is not waited for.
    void set_wake(std::function<void()> wake);

private:
    mutable std::mutex mutex_;
    std::deque<ReceivedVideoFrame> frames_;
    std::size_t capacity_;
    bool consumer_gone_ = false;
    bool producer_gone_ = false;
    std::function<void()> wake_;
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
    bool producer_closed() const { return q_->producer_closed(); }
    void set_wake(std::function<void()> wake) { q_->set_wake(std::move(wake)); }
    // Held by a poll from before its wait until it has taken its frames: one poll at a time.
    base::AsyncMutex& poll_lock() { return poll_lock_; }

private:
    std::shared_ptr<VideoFrameQueue> q_;
    base::AsyncMutex poll_lock_;
};

}  // namespace ryn::viewer::session
