/*
 * Both ends of a consent reply share one channel state, which carries at most one decision byte to
 * the waiting coroutine. PendingConsentSlot keeps the sending end with its request id under a
 * mutex and moves it out before using it, so an open request is answered, cancelled or cleared
 * once. Channels are closed only after that mutex is released.
 */
#include "host/admission/consent_slot.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace ryn::host::admission {

namespace detail {
struct ConsentChannelState {
    // The one buffered place lets an answer arrive before receive() has started to wait.
    ConsentChannelState() : channel(asio::system_executor(), 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, std::uint8_t)> channel;
    std::atomic<bool> receiver_open{true};
};
}  // namespace detail

ConsentChannel make_consent_channel() {
    auto s = std::make_shared<detail::ConsentChannelState>();
    return ConsentChannel{ConsentSender(s), ConsentReceiver(s)};
}

ConsentSender& ConsentSender::operator=(ConsentSender&& o) noexcept {
    if (this != &o) {
        // The receiver holds the state too, so dropping this pointer alone would never wake it;
        // closing ends its wait without a decision.
        if (state_) state_->channel.close();
        state_ = std::move(o.state_);
    }
    return *this;
}

ConsentSender::~ConsentSender() {
    if (state_) state_->channel.close();
}

bool ConsentSender::send(std::uint8_t decision) {
    // Moving the pointer out makes a second send() return false and leaves the destructor nothing
    // to close.
    auto s = std::move(state_);
    if (!s) return false;
    // The value stays buffered for the receiver; this end is consumed, so nothing follows it.
    const bool delivered = s->receiver_open.load() && s->channel.try_send(asio::error_code{}, decision);
    if (!delivered) s->channel.close();
    return delivered;
}

bool ConsentSender::receiver_open() const { return state_ != nullptr && state_->receiver_open.load(); }

ConsentReceiver& ConsentReceiver::operator=(ConsentReceiver&& o) noexcept {
    if (this != &o) {
        close();
        state_ = std::move(o.state_);
    }
    return *this;
}

ConsentReceiver::~ConsentReceiver() { close(); }

void ConsentReceiver::close() {
    if (!state_) return;
    state_->receiver_open.store(false);
    state_->channel.close();
    state_.reset();
}

asio::awaitable<std::optional<std::uint8_t>> ConsentReceiver::receive() {
    // The local copy keeps the channel alive while the coroutine is suspended, even if close()
    // drops the member meanwhile.
    auto s = state_;
    if (!s) co_return std::nullopt;
    auto [ec, decision] = co_await s->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return decision;
}

ConsentReceiver PendingConsentSlot::open(std::uint64_t request_id) {
    auto ch = make_consent_channel();
    ConsentSender old;
    {
        std::lock_guard lock(mu_);
        old = std::move(sender_);
        sender_ = std::move(ch.sender);
        id_ = request_id;
    }
    return std::move(ch.receiver);
}

bool PendingConsentSlot::answer(std::uint64_t request_id, std::uint8_t decision) {
    ConsentSender taken;
    {
        std::lock_guard lock(mu_);
        // After open(7) and then open(8), answer(7, 0) returns false here and request 8 stays
        // open.
        if (!id_ || *id_ != request_id) return false;
        taken = std::move(sender_);
        id_.reset();
    }
    return taken.send(decision);
}

void PendingConsentSlot::cancel() {
    ConsentSender taken;
    {
        std::lock_guard lock(mu_);
        if (!id_) return;
        taken = std::move(sender_);
        id_.reset();
    }
    taken.send(1);
}

void PendingConsentSlot::clear(std::uint64_t request_id) {
    ConsentSender taken;
    // Declared after the sender, the lock is released first, so the channel closes outside the
    // mutex.
    std::lock_guard lock(mu_);
    if (id_ && *id_ == request_id) {
        taken = std::move(sender_);
        id_.reset();
    }
}

std::optional<std::uint64_t> PendingConsentSlot::pending_id() const {
    std::lock_guard lock(mu_);
    return id_;
}

}  // namespace ryn::host::admission
