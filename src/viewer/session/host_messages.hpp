#pragma once
// The host's control messages as the viewer's session works with them: the ones the control loop
// acts on itself and the ones it passes on to the application as session events.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wire/records.hpp"
#include "viewer/session/session_info.hpp"

namespace ryn::viewer::session {

// ---- what the host told the viewer, as the application tasks see it -----------------------------

using HostVideoStats = wire::VideoStats;
using CursorPosition = wire::CursorPos;
namespace session_event {
struct VideoStart { VideoInfoView info; };
struct VideoStop {};
// g++ 12 at -O2 warns that the members of these events "may be used uninitialized" when a
// SessionEvent is moved into an Asio channel's message (asio::experimental::channel's async_send):
// it follows the variant's move into the branches of alternatives that are not the active one. A
// known false alarm of that compiler; silenced for the implicit moves of these events only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct InputStatus { bool ok = true; std::string reason; };
struct VideoStats { HostVideoStats stats; };
struct CursorShape {
    std::uint32_t id = 0;
    std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
    std::vector<std::uint8_t> rle;
    std::uint16_t scale_pct = 100;
};
// Messages the control loop or the file code already acted on (HelloAck, Denied, Bye, file answers).
struct Other { std::string name; };
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
// The control loop has ended: nothing follows (the channel itself stays readable until empty).
struct End {};
}  // namespace session_event

using SessionEvent = std::variant<session_event::VideoStart, session_event::VideoStop, session_event::InputStatus,
                                  session_event::VideoStats, session_event::CursorShape, session_event::Other,
                                  session_event::End>;

// A host message as the control loop needs it: the ones it acts on itself, and those it passes on.
namespace host_message {
struct Bye { std::string reason; };
struct FilePutAccept { std::uint32_t id = 0; bool accepted = false; };
struct FileError { std::uint32_t id = 0; std::string message; };
struct CursorPos { float x = 0, y = 0; bool visible = false; std::uint32_t shape = 0; };
}  // namespace host_message

using HostMessage = std::variant<SessionEvent, host_message::Bye, host_message::FilePutAccept,
                                 host_message::FileError, host_message::CursorPos>;

// Decodes one frame payload; nothing for a payload that is no host message.
using HostMessageDecoder = std::function<std::optional<HostMessage>(std::span<const std::uint8_t>)>;

// The protocol's decoder in the shape above; nothing when the payload is no host message.
std::optional<HostMessage> decode_host_message(std::span<const std::uint8_t> payload);

}  // namespace ryn::viewer::session
