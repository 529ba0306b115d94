/*
 * Carries encoded control frames from any number of senders to one writer task through a bounded
 * channel. The end can come from either side: the last sender's guard closes the channel, and the
 * writer drains it and finishes the stream; or a write fails, and the writer closes the channel so
 * that later sends return false.
 */
#include "viewer/session/command_channel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <string_view>

#include "base/await_tuple.hpp"
#include "net/quic/stream.hpp"

namespace ryn::viewer::session {
namespace {
using base::kTuple;
}

// Copies of a sender share one guard, which dies with the last copy. The channel's own reference
// count could not show that moment, since the writer holds the channel too.
CommandSender::CommandSender(std::shared_ptr<CommandChannel> channel) : channel_(channel), guard_(std::make_shared<Guard>()) {
    guard_->channel = std::move(channel);
}

CommandSender::Guard::~Guard() {
    // The last sender is gone: the writer ends and finishes the stream.
    if (channel) channel->close();
}

asio::awaitable<bool> CommandSender::send(ControlFrame frame) const {
    if (!channel_ || !channel_->is_open()) co_return false;
    auto [ec] = co_await channel_->async_send(asio::error_code{}, std::move(frame), kTuple);
    co_return !ec;
}

bool CommandSender::try_send(ControlFrame frame) const {
    if (!channel_ || !channel_->is_open()) return false;
    return channel_->try_send(asio::error_code{}, std::move(frame));
}

wire::TransportError control_channel_closed() { return wire::TransportError::closed("bağlantı kapalı"); }

const ControlFrame& request_keyframe_frame() {
    static const ControlFrame frame = [] {
        // The length prefix 16 counts 0x6F and the 15 letters; with its own four bytes the frame
        // has 20.
        ControlFrame f{0, 0, 0, 16, 0x6F};
        for (char c : std::string_view("RequestKeyframe")) f.push_back(static_cast<std::uint8_t>(c));
        return f;
    }();
    return frame;
}

bool request_keyframe_throttled(const CommandSender& commands,
                                std::optional<std::chrono::steady_clock::time_point>& last_request,
                                std::chrono::steady_clock::time_point now) {
    // With the last request at 10.0 s, 10.9 s is refused and 11.0 s passes; a time before the last
    // request is refused too.
    if (last_request && (now < *last_request || now - *last_request < std::chrono::seconds(1))) return false;
    if (!commands.try_send(request_keyframe_frame())) return false;
    // Set only after queueing, so a full channel does not use up the second and the next call may
    // try at once.
    last_request = now;
    return true;
}

base::Result<ControlFrame, wire::TransportError> encode_session_control(const wire::ViewerControl& message) {
    auto frame = wire::encode_viewer_control(message, wire::kControlMaxPayload);
    if (!frame) return base::Err{std::move(frame).error()};
    return std::move(*frame);
}

asio::awaitable<void> write_control_messages(std::shared_ptr<CommandChannel> channel,
                                             std::unique_ptr<net::stream::SendStream> send,
                                             std::function<void()> on_failure) {
    for (;;) {
        auto [ec, frame] = co_await channel->async_receive(kTuple);
        if (ec) break;  // every sender gone (or the session ended)
        auto st = co_await send->write_all(frame);
        if (!st) {
            // The host stopped the control stream (or the connection went): nothing more can be
            // sent, so a connection that is still up is closed rather than left half-dead.
            if (on_failure && st.error().kind != net::stream::StreamFailure::connection_lost) on_failure();
            break;
        }
    }
    // Matters after a failed write, when senders may still exist; frames left in the queue are not
    // written.
    channel->close();
    if (auto* q = dynamic_cast<net::quic::SendStream*>(send.get())) (void)q->finish();
}

}  // namespace ryn::viewer::session
