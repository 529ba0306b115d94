#pragma once
// A bounded first-in-first-out queue between asynchronous producers and one thread that blocks on
// it. Producers never block a thread: they offer an item and, when it is full, wait on their own
// timer and offer again.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace ryn::host::input {

template <typename T>
class EventQueue {
public:
    explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

    enum class Offer { Taken, Full, Closed };
    // The item is moved from only when it was taken.
    Offer try_push(T&& item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return Offer::Closed;
            if (items_.size() >= capacity_) return Offer::Full;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return Offer::Taken;
    }
    // Waits up to `limit` for room (for plain threads only).
    Offer push_for(T&& item, std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (!room_.wait_for(lock, limit, [&] { return closed_ || items_.size() < capacity_; })) return Offer::Full;
        if (closed_) return Offer::Closed;
        items_.push_back(std::move(item));
        lock.unlock();
        ready_.notify_one();
        return Offer::Taken;
    }
    // The next item; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }
    // The next item if one waits now.
    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        room_.notify_one();
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace ryn::host::input
