#pragma once
// A watch cell: one writer replaces a value, any number of readers read the latest one or wait for
// the next change, from coroutines (waits are cancellable) or from plain threads (with a time
// limit). The writer can close the cell: waiters then stop waiting with the last value.
//
// Every change happens under the cell's lock and the waiters check under the same lock, so a
// change can never fall between a waiter's check and its sleep. Coroutine waiters are woken after
// the lock is released, since a woken reader may run at once and read the cell.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ryn::base {

template <class T>
class WatchReceiver;

template <class T>
class WatchCell {
public:
    static std::shared_ptr<WatchCell> create(T initial) { return std::make_shared<WatchCell>(std::move(initial)); }
    explicit WatchCell(T initial) : value_(std::move(initial)) {}
    WatchCell(const WatchCell&) = delete;
    WatchCell& operator=(const WatchCell&) = delete;

    void set(T v) {
        change([&] { value_ = std::move(v); });
    }
    template <class F>
    void modify(F&& f) {
        change([&] { f(value_); });
    }
    // The writer is gone: waiters see the last value and stop waiting.
    void close() {
        std::vector<std::shared_ptr<Signal>> signals;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            signals = collect_locked();
        }
        changed_.notify_all();
        wake(signals);
    }

    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    std::pair<T, std::uint64_t> get_versioned() const {
        std::lock_guard lock(mu_);
        return {value_, version_};
    }
    std::uint64_t version() const {
        std::lock_guard lock(mu_);
        return version_;
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // Waits until the version differs from `seen` (true) or the cell is closed without a newer
    // value (false).
    asio::awaitable<bool> changed_since(std::uint64_t seen) {
        auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mu_);
            if (version_ != seen) co_return true;
            if (closed_) co_return false;
            std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
            waiters_.push_back(signal);
        }
        co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        std::lock_guard lock(mu_);
        co_return version_ != seen;
    }
    // Waits until the predicate holds for the value (checked at once and after each change).
    template <class P>
    asio::awaitable<T> wait_for(P pred) {
        for (;;) {
            auto [v, ver] = get_versioned();
            if (pred(v)) co_return v;
            if (!co_await changed_since(ver)) co_return get();
        }
    }
    // Blocks the calling thread until the version differs from `seen`, the cell is closed or the
    // time-out passes; returns the version then.
    std::uint64_t wait_changed(std::uint64_t seen, std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, timeout, [&] { return version_ != seen || closed_; });
        return version_;
    }

private:
    friend class WatchReceiver<T>;
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    template <class Apply>
    void change(Apply&& apply) {
        std::vector<std::shared_ptr<Signal>> signals;
        {
            std::lock_guard lock(mu_);
            apply();
            ++version_;
            signals = collect_locked();
        }
        changed_.notify_all();
        wake(signals);
    }
    // With the lock held: the live waiters, which stay registered (a receiver's signal serves all
    // its waits); expired ones are dropped.
    std::vector<std::shared_ptr<Signal>> collect_locked() {
        std::vector<std::shared_ptr<Signal>> out;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (auto s = it->lock()) {
                out.push_back(std::move(s));
                ++it;
            } else {
                it = waiters_.erase(it);
            }
        }
        return out;
    }
    static void wake(const std::vector<std::shared_ptr<Signal>>& signals) {
        for (const auto& s : signals) s->try_send(asio::error_code{}, true);
    }

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    T value_;
    std::uint64_t version_ = 0;
    bool closed_ = false;
    std::vector<std::weak_ptr<Signal>> waiters_;
};

// A reader that remembers which version it has seen.
template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<WatchCell<T>> cell) : cell_(std::move(cell)), seen_(cell_->version()) {}
    WatchReceiver(const WatchReceiver& other) : cell_(other.cell_), seen_(other.seen_) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        cell_ = other.cell_;
        seen_ = other.seen_;
        signal_.reset();
        return *this;
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    // The current value; does not mark it seen.
    T borrow() const { return cell_->get(); }
    // The current value, marked seen.
    T borrow_and_mark() {
        std::lock_guard lock(cell_->mu_);
        seen_ = cell_->version_;
        return cell_->value_;
    }
    bool has_changed() const { return cell_->version() != seen_; }
    bool writer_alive() const { return !cell_->closed(); }

    // Waits until the value changed since this receiver last marked it (true), or the writer is
    // gone with nothing new (false). A cancelled wait answers false.
    asio::awaitable<bool> changed() {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            // Decide under the lock, return outside it: no co_return may leave a scope that
            // holds the lock.
            int decided = -1;
            {
                std::lock_guard lock(cell_->mu_);
                if (cell_->version_ != seen_) {
                    decided = 1;
                } else if (cell_->closed_) {
                    decided = 0;
                } else if (!signal_) {
                    signal_ = std::make_shared<typename WatchCell<T>::Signal>(ex, 1);
                    // Receivers that were copied for one wait and dropped leave expired entries.
                    std::erase_if(cell_->waiters_, [](const auto& w) { return w.expired(); });
                    cell_->waiters_.push_back(signal_);
                }
            }
            if (decided >= 0) co_return decided == 1;
            auto [ec, unused] = co_await signal_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            (void)unused;
            if (ec) co_return false;  // cancelled; callers racing other waits never see this
        }
    }

    // Blocks the calling thread until the value changed since this receiver last waited (true,
    // and marked seen) or the time-out passes (false).
    bool wait_changed(std::chrono::nanoseconds timeout) {
        const auto v = cell_->wait_changed(seen_, timeout);
        const bool changed = v != seen_;
        seen_ = v;
        return changed;
    }

private:
    std::shared_ptr<WatchCell<T>> cell_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<typename WatchCell<T>::Signal> signal_;
};

// The writing end that closes the cell when it goes (or is released).
template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<WatchCell<T>> cell) : cell_(std::move(cell)) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& other) noexcept : cell_(std::move(other.cell_)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            cell_ = std::move(other.cell_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    void send(T value) { cell_->set(std::move(value)); }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(cell_); }

    // Marks the writer gone now (readers waiting wake with false).
    void release() {
        if (!cell_) return;
        auto cell = std::move(cell_);
        cell->close();
    }

private:
    std::shared_ptr<WatchCell<T>> cell_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto cell = WatchCell<T>::create(std::move(initial));
    WatchReceiver<T> rx(cell);
    return {WatchSender<T>(std::move(cell)), std::move(rx)};
}

}  // namespace ryn::base
