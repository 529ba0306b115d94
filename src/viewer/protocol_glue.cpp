/*
 * Translates between the wire protocol's message types and the types the viewer engine uses.
 * Outgoing messages are framed under a payload limit, a smaller one for the Hello than for later
 * control messages, and then queued on the session. Incoming payloads go through one decoder and
 * are sorted in two ways: the first reply into acknowledgement, denial or other, and later
 * messages into session events or messages of their own type.
 */
#include "viewer/protocol_glue.hpp"

#include <sodium.h>

#include "wire/host_control.hpp"
#include "wire/text_clean.hpp"

namespace ryn::viewer {

void wipe_text(std::string& text) {
    // Growing to the full capacity first brings bytes left over from earlier, longer contents into
    // the range to be wiped. It needs no reallocation, so no unwiped buffer is given back to the
    // heap.
    text.resize(text.capacity());
    // Unlike a plain memset before a clear, sodium_memzero is not optimised away.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

Result<std::vector<std::uint8_t>, protocol::TransportError> encode_hello(std::optional<std::string> viewer_name,
                                                                         std::optional<std::string> pin,
                                                                         std::uint32_t features) {
    protocol::Hello hello;
    hello.version = protocol::PROTOCOL_VERSION;
    hello.viewer_name = std::move(viewer_name);
    hello.pin = std::move(pin);
    hello.features = features;
    protocol::ViewerControl message(std::move(hello));
    // The result is looked at only after the wiping below, so a failed encode wipes the access
    // code as well.
    auto frame = protocol::encode_viewer_control(message, protocol::kHelloMaxPayload);
    // The Hello was moved into the message, so the code has to be wiped inside the variant.
    auto& inner = std::get<protocol::Hello>(message);
    if (inner.pin) wipe_text(*inner.pin);
    // A moved-from optional still holds a value, and a short string's characters can stay in its
    // internal buffer after a move, so the parameter is wiped too.
    if (pin) wipe_text(*pin);
    if (!frame) return Err{std::move(frame).error()};
    return std::move(*frame);
}

Result<FirstReply, std::string> decode_first_reply(std::span<const std::uint8_t> payload) {
    auto decoded = protocol::decode_host_control(payload);
    if (!decoded) {
        std::string text = decoded.error().text();
        constexpr std::string_view prefix = "CBOR çözümlenemedi: ";
        // Only the detail is handed on: "CBOR çözümlenemedi: x" comes back as "x", and a text
        // without the prefix stays whole.
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
        return Err{std::move(text)};
    }
    if (auto* ack = std::get_if<protocol::HelloAck>(&*decoded)) {
        FirstReplyAck out;
        out.version = ack->version;
        out.host_name = ack->host_name;
        if (ack->video) out.video = VideoInfoView{ack->video->width, ack->video->height, ack->video->fps};
        out.features = ack->features;
        return FirstReply{std::move(out)};
    }
    if (auto* denied = std::get_if<protocol::Denied>(&*decoded))
        return FirstReply{FirstReplyDenied{denied->reason, denied->code}};
    // A message that decodes but is neither answer is not an error here; its debug text goes to
    // the caller, which decides what it means.
    return FirstReply{FirstReplyOther{protocol::debug_text(*decoded)}};
}

// Unlike decode_first_reply, a failure carries no text, so the caller learns only that the payload
// did not decode.
std::optional<HostMessage> decode_host_message(std::span<const std::uint8_t> payload) {
    auto decoded = protocol::decode_host_control(payload);
    if (!decoded) return std::nullopt;
    // The visitor receives the message as an rvalue, so the type is decayed before the
    // comparisons; with the reference left on, none of the branches would match.
    return std::visit(
        [](auto&& m) -> std::optional<HostMessage> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, protocol::VideoStart>) {
                return HostMessage{SessionEvent{session_event::VideoStart{{m.info.width, m.info.height, m.info.fps}}}};
            } else if constexpr (std::is_same_v<T, protocol::VideoStop>) {
                return HostMessage{SessionEvent{session_event::VideoStop{}}};
            } else if constexpr (std::is_same_v<T, protocol::InputStatus>) {
                return HostMessage{SessionEvent{session_event::InputStatus{m.ok, m.reason}}};
            } else if constexpr (std::is_same_v<T, protocol::VideoStats>) {
                return HostMessage{SessionEvent{session_event::VideoStats{m}}};
            } else if constexpr (std::is_same_v<T, protocol::CursorShape>) {
                session_event::CursorShape c;
                c.id = m.id;
                c.width = m.width;
                c.height = m.height;
                c.hot_x = m.hot_x;
                c.hot_y = m.hot_y;
                c.rle = m.rle.bytes;
                c.scale_pct = m.scale_pct;
                return HostMessage{SessionEvent{std::move(c)}};
            } else if constexpr (std::is_same_v<T, protocol::CursorPos>) {
                return HostMessage{host_message::CursorPos{m.x, m.y, m.visible, m.shape}};
            } else if constexpr (std::is_same_v<T, protocol::Bye>) {
                return HostMessage{host_message::Bye{m.reason}};
            } else if constexpr (std::is_same_v<T, protocol::FilePutAccept>) {
                return HostMessage{host_message::FilePutAccept{m.id, m.accepted}};
            } else if constexpr (std::is_same_v<T, protocol::FileError>) {
                return HostMessage{host_message::FileError{m.id, m.message}};
            } else if constexpr (std::is_same_v<T, protocol::HelloAck>) {
                // From here on only the message's name is kept and its contents are dropped.
                return HostMessage{SessionEvent{session_event::Other{"HelloAck"}}};
            } else if constexpr (std::is_same_v<T, protocol::Denied>) {
                return HostMessage{SessionEvent{session_event::Other{"Denied"}}};
            } else if constexpr (std::is_same_v<T, protocol::FileList>) {
                return HostMessage{SessionEvent{session_event::Other{"FileList"}}};
            } else {
                // This branch takes every type not named above, so a message type added to the
                // protocol needs its own branch or it is reported under this name.
                return HostMessage{SessionEvent{session_event::Other{"FileDataHeader"}}};
            }
        },
        std::move(*decoded));
}

Result<ControlFrame, protocol::TransportError> encode_session_control(const protocol::ViewerControl& message) {
    auto frame = protocol::encode_viewer_control(message, protocol::kControlMaxPayload);
    if (!frame) return Err{std::move(frame).error()};
    return std::move(*frame);
}

// The message is held by value in the coroutine, but the session is a reference and must outlive
// the await.
asio::awaitable<Status<protocol::TransportError>> send_viewer_control(const ViewerSession& session,
                                                                      protocol::ViewerControl message) {
    auto encoded = encode_session_control(message);
    if (!encoded) co_return Err{std::move(encoded).error()};
    ControlFrame frame = std::move(*encoded);
    // The send waits while the queue is full. Its false carries no detail, so the fixed closed
    // error stands in for it.
    if (!co_await send_encoded_control(session, std::move(frame))) co_return Err{control_channel_closed()};
    co_return ok;
}

}  // namespace ryn::viewer
