#include "viewer/session/frame_queue.hpp"

namespace ryn::viewer::session {

VideoFrameQueue::Offer VideoFrameQueue::try_push(ReceivedVideoFrame frame, std::size_t* displaced) {
    if (displaced) *displaced = 0;
    std::function<void()> wake;
    std::deque<ReceivedVideoFrame> old;
    {
        std::lock_guard lock(mutex_);
        if (consumer_gone_) return Offer::consumer_gone;
        if (frames_.size() >= capacity_) {
            // A key frame is often the one the viewer asked for to get past a drop, and nothing
            // may follow it while the screen is still: dropping it would leave a stale picture.
            // Everything after it decodes from it alone, so the frames waiting can go instead.
            if (!frame.key_frame) return Offer::full;
            old.swap(frames_);
            if (displaced) *displaced = old.size();
        }
        frames_.push_back(std::move(frame));
        wake = wake_;
    }
    old.clear();  // freed outside the lock
    if (wake) wake();
    return Offer::queued;
}

void VideoFrameQueue::close_producer() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        producer_gone_ = true;
        wake = wake_;
    }
    if (wake) wake();
}

bool VideoFrameQueue::producer_closed() const {
    std::lock_guard lock(mutex_);
    return producer_gone_;
}

void VideoFrameQueue::set_wake(std::function<void()> wake) {
    std::function<void()> old;
    std::lock_guard lock(mutex_);
    old.swap(wake_);
    wake_ = std::move(wake);
}

std::vector<ReceivedVideoFrame> VideoFrameQueue::take_up_to(std::size_t max) {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedVideoFrame> out;
    while (!frames_.empty() && out.size() < max) {
        out.push_back(std::move(frames_.front()));
        frames_.pop_front();
    }
    return out;
}

std::size_t VideoFrameQueue::size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

void VideoFrameQueue::close_consumer() {
    std::lock_guard lock(mutex_);
    consumer_gone_ = true;
    frames_.clear();
    wake_ = nullptr;
}

}  // namespace ryn::viewer::session
