#pragma once
// The one way control messages leave the viewer: a bounded channel of encoded frames and the task
// that writes them, in order, to the control stream.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "net/stream/byte_stream.hpp"
#include "wire/transport_error.hpp"
#include "wire/viewer_control.hpp"

namespace ryn::viewer::session {

inline constexpr std::size_t kCommandChannelCapacity = 64;

using ControlFrame = std::vector<std::uint8_t>;
using CommandChannel = asio::experimental::concurrent_channel<void(asio::error_code, ControlFrame)>;

// A sending end of the command channel; when the last one goes, the writer finishes the stream.
class CommandSender {
public:
    CommandSender() = default;
    explicit CommandSender(std::shared_ptr<CommandChannel> channel);
    CommandSender(const CommandSender&) = default;
    CommandSender& operator=(const CommandSender&) = default;

    // Queues a frame, waiting while 64 are queued. False when the writer has ended.
    asio::awaitable<bool> send(ControlFrame frame) const;
    // Queues without waiting. False when full or closed.
    bool try_send(ControlFrame frame) const;

private:
    struct Guard {
        Guard() = default;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        std::shared_ptr<CommandChannel> channel;
    };
    std::shared_ptr<CommandChannel> channel_;
    std::shared_ptr<Guard> guard_;
};

// "closed" with "bağlantı kapalı".
wire::TransportError control_channel_closed();

// The 20 bytes of a framed RequestKeyframe.
const ControlFrame& request_keyframe_frame();

// Offers a key-frame request at most once per whole second (counting only requests that were queued).
// True when it was queued now.
bool request_keyframe_throttled(const CommandSender& commands,
                                std::optional<std::chrono::steady_clock::time_point>& last_request,
                                std::chrono::steady_clock::time_point now);

// A viewer message framed for the session (payload at most 256 KiB).
base::Result<ControlFrame, wire::TransportError> encode_session_control(const wire::ViewerControl& message);

// Writes the queued frames until every sender is gone or a write fails; `on_failure` runs when
// the stream broke while the connection may still be up. Finishes the stream at the end.
asio::awaitable<void> write_control_messages(std::shared_ptr<CommandChannel> channel,
                                             std::unique_ptr<net::stream::SendStream> send,
                                             std::function<void()> on_failure);

}  // namespace ryn::viewer::session
