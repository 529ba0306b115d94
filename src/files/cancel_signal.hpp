#pragma once
// The cancel flag of one running transfer: false at first, set by whoever holds a writer handle
// (the transfer table entry, the task itself), watched by the transfer's one reader. A reader
// whose writers are all gone without setting it is never cancelled: its wait does not complete.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace ryn::files {

namespace detail {
struct CancelState {
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    std::mutex mutex;
    bool value = false;
    int writers = 0;
    int readers = 0;
    std::vector<std::weak_ptr<Signal>> waiters;

    void wake_locked() {
        for (auto& w : waiters)
            if (auto s = w.lock()) s->try_send(asio::error_code{}, true);
        waiters.clear();
    }
};
}  // namespace detail

class CancelReader;

class CancelWriter {
public:
    CancelWriter() = default;
    explicit CancelWriter(std::shared_ptr<detail::CancelState> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->writers;
    }
    CancelWriter(const CancelWriter& o) : CancelWriter(o.s_) {}
    CancelWriter& operator=(const CancelWriter&) = delete;
    CancelWriter(CancelWriter&& o) noexcept : s_(std::move(o.s_)) {}
    CancelWriter& operator=(CancelWriter&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~CancelWriter() { release(); }

    // Sets the flag and wakes the reader.
    void cancel() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->value = true;
        s_->wake_locked();
    }
    // Whether a reader still watches the flag.
    bool has_reader() const {
        if (!s_) return false;
        std::lock_guard lock(s_->mutex);
        return s_->readers > 0;
    }
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        --s_->writers;
        s_->wake_locked();
        s_.reset();
    }

private:
    std::shared_ptr<detail::CancelState> s_;
};

class CancelReader {
public:
    CancelReader() = default;
    explicit CancelReader(std::shared_ptr<detail::CancelState> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->readers;
    }
    CancelReader(const CancelReader&) = delete;
    CancelReader& operator=(const CancelReader&) = delete;
    CancelReader(CancelReader&& o) noexcept : s_(std::move(o.s_)) {}
    CancelReader& operator=(CancelReader&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~CancelReader() { release(); }

    bool cancelled() const {
        if (!s_) return false;
        std::lock_guard lock(s_->mutex);
        return s_->value;
    }

    // Completes once the flag reads true (at once when it already does); never completes when
    // every writer is gone without setting it. Cancellable, so it can be raced against other waits.
    asio::awaitable<void> wait() {
        if (!s_) co_await wait_forever();
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto signal = std::make_shared<detail::CancelState::Signal>(ex, 1);
            int decided = 0;  // 1: set, 2: no writer left; decided under the lock, acted on outside it
            {
                std::lock_guard lock(s_->mutex);
                if (s_->value) {
                    decided = 1;
                } else if (s_->writers == 0) {
                    decided = 2;
                } else {
                    // Each earlier wait that ended (the other side of a race won) left an entry
                    // behind; drop them here, or a long transfer keeps one per chunk until it ends.
                    std::erase_if(s_->waiters, [](const auto& w) { return w.expired(); });
                    s_->waiters.push_back(signal);
                }
            }
            if (decided == 1) co_return;
            if (decided == 2) co_await wait_forever();
            co_await signal->async_receive(asio::use_awaitable);
        }
    }

    // How many wake-up entries the flag holds for its waits: at most one more than the waits in
    // progress, however many waits ended before them.
    std::size_t waiter_entries() const {
        if (!s_) return 0;
        std::lock_guard lock(s_->mutex);
        return s_->waiters.size();
    }

private:
    static asio::awaitable<void> wait_forever() {
        detail::CancelState::Signal never(co_await asio::this_coro::executor, 1);
        co_await never.async_receive(asio::use_awaitable);
    }
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        --s_->readers;
        s_.reset();
    }
    std::shared_ptr<detail::CancelState> s_;
};

struct CancelPair {
    CancelWriter writer;
    CancelReader reader;
};

inline CancelPair make_cancel_signal() {
    auto s = std::make_shared<detail::CancelState>();
    return CancelPair{CancelWriter(s), CancelReader(s)};
}

// The name the other Parts of the transfer code use for the reader's wait.
inline asio::awaitable<void> wait_for_cancel(CancelReader& reader) { return reader.wait(); }

}  // namespace ryn::files
