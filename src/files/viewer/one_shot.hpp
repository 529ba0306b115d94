#pragma once
// A reply slot that carries one value from one task to another: the sender gives the value, or
// goes away without one, which the waiting receiver sees as the slot closing.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace ryn::files::viewer {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(const asio::any_io_executor& ex);

template <class T>
class OneShotSender {
public:
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    OneShotSender(OneShotSender&& o) noexcept : ch_(std::move(o.ch_)) {}
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            drop();
            ch_ = std::move(o.ch_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    void send(T value) {
        if (!ch_) return;
        ch_->try_send(asio::error_code{}, std::move(value));
        ch_.reset();
    }

private:
    void drop() {
        if (ch_) ch_->close();
        ch_.reset();
    }
    std::shared_ptr<Channel> ch_;
};

template <class T>
class OneShotReceiver {
public:
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}

    // The value, or none when the sender went away without one.
    asio::awaitable<std::optional<T>> receive() {
        if (!ch_) co_return std::nullopt;
        auto [ec, value] = co_await ch_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(value));
    }

private:
    std::shared_ptr<Channel> ch_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(const asio::any_io_executor& ex) {
    auto ch = std::make_shared<typename OneShotSender<T>::Channel>(ex, 1);
    return {OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

}  // namespace ryn::files::viewer
