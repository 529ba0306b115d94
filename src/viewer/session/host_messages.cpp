/*
 * Maps the wire protocol's decoded control messages to the session's own types. The alternative
 * chosen decides the route: what the control loop acts on itself becomes a host_message value, and
 * the rest is wrapped in a SessionEvent for the application. Some messages keep only their name,
 * as session_event::Other, and their content goes no further.
 */
#include "viewer/session/host_messages.hpp"

#include "wire/host_control.hpp"

namespace ryn::viewer::session {

std::optional<HostMessage> decode_host_message(std::span<const std::uint8_t> payload) {
    auto decoded = wire::decode_host_control(payload);
    if (!decoded) return std::nullopt;
    // decay_t strips the reference from m, so the tests compare plain wire types and are settled
    // at compile time. m itself is a named reference, so members read through it are copied even
    // though the message is moved in.
    return std::visit(
        [](auto&& m) -> std::optional<HostMessage> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, wire::VideoStart>) {
                return HostMessage{SessionEvent{session_event::VideoStart{{m.info.width, m.info.height, m.info.fps}}}};
            } else if constexpr (std::is_same_v<T, wire::VideoStop>) {
                return HostMessage{SessionEvent{session_event::VideoStop{}}};
            } else if constexpr (std::is_same_v<T, wire::InputStatus>) {
                return HostMessage{SessionEvent{session_event::InputStatus{m.ok, m.reason}}};
            } else if constexpr (std::is_same_v<T, wire::VideoStats>) {
                return HostMessage{SessionEvent{session_event::VideoStats{m}}};
            } else if constexpr (std::is_same_v<T, wire::CursorShape>) {
                session_event::CursorShape c;
                c.id = m.id;
                c.width = m.width;
                c.height = m.height;
                c.hot_x = m.hot_x;
                c.hot_y = m.hot_y;
                c.rle = m.rle.bytes;
                c.scale_pct = m.scale_pct;
                return HostMessage{SessionEvent{std::move(c)}};
            } else if constexpr (std::is_same_v<T, wire::CursorPos>) {
                // Kept apart from the session events: the loop's context has a watch cell for the
                // position, beside the event channel.
                return HostMessage{host_message::CursorPos{m.x, m.y, m.visible, m.shape}};
            } else if constexpr (std::is_same_v<T, wire::Bye>) {
                return HostMessage{host_message::Bye{m.reason}};
            } else if constexpr (std::is_same_v<T, wire::FilePutAccept>) {
                return HostMessage{host_message::FilePutAccept{m.id, m.accepted}};
            } else if constexpr (std::is_same_v<T, wire::FileError>) {
                return HostMessage{host_message::FileError{m.id, m.message}};
            } else if constexpr (std::is_same_v<T, wire::HelloAck>) {
                return HostMessage{SessionEvent{session_event::Other{"HelloAck"}}};
            } else if constexpr (std::is_same_v<T, wire::Denied>) {
                return HostMessage{SessionEvent{session_event::Other{"Denied"}}};
            } else if constexpr (std::is_same_v<T, wire::FileList>) {
                return HostMessage{SessionEvent{session_event::Other{"FileList"}}};
            } else {
                // Takes whatever is left: a type added to the wire variant lands here under this
                // name until it gets a branch of its own.
                return HostMessage{SessionEvent{session_event::Other{"FileDataHeader"}}};
            }
        },
        std::move(*decoded));
}

}  // namespace ryn::viewer::session
