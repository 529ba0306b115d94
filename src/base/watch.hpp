#pragma once
// A watch cell: one writer, any number of readers; readers see the latest value and can wait for
// the next change or for the writer to go away. Safe across threads; waits are cancellable.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ryn::viewer {

namespace detail {
using WatchSignal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

template <class T>
struct WatchState {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool writer_alive = true;
    std::vector<std::weak_ptr<WatchSignal>> waiters;

    explicit WatchState(T initial) : value(std::move(initial)) {}

    // Called with the mutex held; the signals are sent after it is released, since a woken
    // reader may run at once and read the cell.
    std::vector<std::shared_ptr<WatchSignal>> collect_locked() {
        std::vector<std::shared_ptr<WatchSignal>> out;
        for (auto it = waiters.begin(); it != waiters.end();) {
            if (auto s = it->lock()) {
                out.push_back(std::move(s));
                ++it;
            } else {
                it = waiters.erase(it);
            }
        }
        return out;
    }
    static void wake(const std::vector<std::shared_ptr<WatchSignal>>& signals) {
        for (const auto& s : signals) s->try_send(asio::error_code{}, true);
    }
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        state_ = other.state_;
        seen_ = other.seen_;
        signal_.reset();
        return *this;
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    // The current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // The current value, marked seen.
    T borrow_and_mark() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    bool writer_alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->writer_alive;
    }

    // Waits until the value changed since this receiver last marked it (true), or the writer is
    // gone with nothing new (false).
    asio::awaitable<bool> changed() {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            // Decide under the lock, return outside it: no co_return may leave a scope that
            // holds the lock.
            int decided = -1;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    decided = 1;
                } else if (!state_->writer_alive) {
                    decided = 0;
                } else if (!signal_) {
                    signal_ = std::make_shared<detail::WatchSignal>(ex, 1);
                    // Receivers that were copied for one wait and dropped leave expired entries.
                    std::erase_if(state_->waiters, [](const auto& w) { return w.expired(); });
                    state_->waiters.push_back(signal_);
                }
            }
            if (decided >= 0) co_return decided == 1;
            auto [ec, unused] = co_await signal_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            (void)unused;
            if (ec) co_return false;  // cancelled; callers racing other waits never see this
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<detail::WatchSignal> signal_;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    void send(T value) {
        std::vector<std::shared_ptr<detail::WatchSignal>> signals;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
            signals = state_->collect_locked();
        }
        detail::WatchState<T>::wake(signals);
    }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    // Marks the writer gone now (readers waiting wake with false).
    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        std::vector<std::shared_ptr<detail::WatchSignal>> signals;
        {
            std::lock_guard lock(state->mutex);
            state->writer_alive = false;
            signals = state->collect_locked();
        }
        detail::WatchState<T>::wake(signals);
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> rx(state);
    return {WatchSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace ryn::viewer
