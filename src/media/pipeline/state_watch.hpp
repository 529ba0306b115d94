#pragma once
// A latest-value channel: one writer replaces the value, many readers read it or wait for a
// change.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ryn::capture {

template <class T>
class Watch {
public:
    explicit Watch(T initial) : value_(std::move(initial)) {}

    // The value changes under the same lock the waiters check it under, so a waiter is either
    // before its check (and sees the new version) or already asleep (and is woken).
    void publish(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ++version_;
        }
        changed_.notify_all();
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    std::uint64_t version() const {
        std::lock_guard lock(mutex_);
        return version_;
    }
    // Waits until the version differs from `seen` or the timeout passes; returns the version.
    std::uint64_t wait_changed(std::uint64_t seen, std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
        return version_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    T value_;
    std::uint64_t version_ = 0;
};

// The reading side handed to the application.
template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<const Watch<T>> w) : watch_(std::move(w)), seen_(watch_->version()) {}
    T get() const { return watch_->get(); }
    // Waits for a value newer than the last one seen through this receiver; false on time-out.
    bool wait_changed(std::chrono::nanoseconds timeout) {
        const auto v = watch_->wait_changed(seen_, timeout);
        const bool changed = v != seen_;
        seen_ = v;
        return changed;
    }

private:
    std::shared_ptr<const Watch<T>> watch_;
    std::uint64_t seen_ = 0;
};

}  // namespace ryn::capture
