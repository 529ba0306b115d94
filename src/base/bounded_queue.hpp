#pragma once
// A bounded first-in-first-out queue between asynchronous producers and one thread that blocks on
// it (the input thread's commands, the hosting event thread's events). Producers never block a
// thread: they offer an item and, when it is full, wait on their own timer and offer again
// (`offer` below).

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace ryn::base {

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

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
    // The next item if one comes within `limit` (none at once when it is not positive); nothing
    // when none did or the queue is closed and empty (closed() tells which).
    std::optional<T> pop_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (limit > std::chrono::steady_clock::duration::zero()) {
            ready_.wait_for(lock, limit, [&] { return closed_ || !items_.empty(); });
        }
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

// Offers the item until the queue takes it (true) or is closed (false); waits on a timer of
// `poll` while it is full, so no thread is blocked.
template <typename T>
asio::awaitable<bool> offer(BoundedQueue<T>& queue, T item,
                            std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        switch (queue.try_push(std::move(item))) {
        case BoundedQueue<T>::Offer::Taken: co_return true;
        case BoundedQueue<T>::Offer::Closed: co_return false;
        case BoundedQueue<T>::Offer::Full: break;
        }
        timer.expires_after(poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace ryn::base
