#pragma once
// The one-shot reply channel of a consent prompt and the application's slot that holds its
// sending end while the prompt is open. Decision 0 approves, anything else refuses; a sending end
// dropped without a value counts as a refusal.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace ryn::host::admission {

namespace detail {
struct ConsentChannelState;
}

class ConsentSender {
public:
    ConsentSender() = default;
    explicit ConsentSender(std::shared_ptr<detail::ConsentChannelState> s) : state_(std::move(s)) {}
    ConsentSender(ConsentSender&&) noexcept = default;
    ConsentSender& operator=(ConsentSender&& o) noexcept;
    ~ConsentSender();
    // Sends the decision; true when the waiting side was still there to receive it.
    bool send(std::uint8_t decision);
    // Whether the waiting side still waits for a decision.
    bool receiver_open() const;

private:
    std::shared_ptr<detail::ConsentChannelState> state_;
};

class ConsentReceiver {
public:
    ConsentReceiver() = default;
    explicit ConsentReceiver(std::shared_ptr<detail::ConsentChannelState> s) : state_(std::move(s)) {}
    ConsentReceiver(ConsentReceiver&&) noexcept = default;
    ConsentReceiver& operator=(ConsentReceiver&& o) noexcept;
    ~ConsentReceiver();
    // The decision, or nothing when the sending end went away without one.
    asio::awaitable<std::optional<std::uint8_t>> receive();
    // Refuses any later answer.
    void close();
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::ConsentChannelState> state_;
};

struct ConsentChannel {
    ConsentSender sender;
    ConsentReceiver receiver;
};
ConsentChannel make_consent_channel();

// Held by the application: the open request and the sending end of its reply channel.
class PendingConsentSlot {
public:
    // Stores a new open request (replacing an older one, whose sender then refuses).
    ConsentReceiver open(std::uint64_t request_id);
    // The user's answer; true when it reached the waiting admission.
    bool answer(std::uint64_t request_id, std::uint8_t decision);
    // Refuses the open request, if any (sharing stops, the program exits).
    void cancel();
    // Drops the open request with this id without answering (the engine closed it).
    void clear(std::uint64_t request_id);
    std::optional<std::uint64_t> pending_id() const;

private:
    mutable std::mutex mu_;
    std::optional<std::uint64_t> id_;
    ConsentSender sender_;
};

}  // namespace ryn::host::admission
