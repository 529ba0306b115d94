#pragma once
// The remote input filter of a session: bounds each batch, drops or clamps values outside their
// ranges, holds the viewer to 4000 events a second, remembers what the viewer holds down and, at
// the end of the session, releases all of it so no key or button stays pressed on the host.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async_tools.hpp"
#include "wire/input_event.hpp"

namespace ryn::host::session {

// The input worker's channel: lists of admitted events. The application creates it (bounded);
// the sessions of the running host only send on it.
using InputSink = asio::experimental::concurrent_channel<void(asio::error_code, std::vector<wire::InputEvent>)>;

inline constexpr std::uint64_t kInputEventsPerSecond = 4000;
inline constexpr std::size_t kMaxHeldKeys = 256;

// Keeps the valid events of one batch (at most the first 256 are looked at), in order, in place.
void filter_input_batch(std::vector<wire::InputEvent>& events);

class RemoteInputFilter {
public:
    explicit RemoteInputFilter(base::Instant session_start) : window_start_(session_start) {}

    // Filter, budget and tracking of one batch; returns the events to forward.
    std::vector<wire::InputEvent> admit(std::vector<wire::InputEvent> batch, base::Instant now);
    // Releases for everything still held (buttons 0..4, then keys, latest pressed first); clears
    // the held state.
    std::vector<wire::InputEvent> take_releases();

    std::uint8_t held_buttons() const { return held_buttons_; }
    const std::vector<std::string>& held_keys() const { return held_keys_; }

private:
    bool holds(const wire::InputEvent& release) const;
    void track(const wire::InputEvent& e);

    base::Instant window_start_;
    std::uint64_t window_count_ = 0;
    std::uint8_t held_buttons_ = 0;
    std::vector<std::string> held_keys_;
};

// Hands a batch to the input worker, waiting for room without a time limit. False: the channel
// is closed (the worker is gone).
asio::awaitable<bool> send_to_input_sink(InputSink& sink, std::vector<wire::InputEvent> events);
// The end-of-session release: waits at most 2 s for room; the outcome does not matter.
asio::awaitable<void> send_releases(InputSink& sink, std::vector<wire::InputEvent> events, base::TaskClock& clock);

}  // namespace ryn::host::session
