#pragma once
// The viewer's use of the session protocol's message codecs, in the shapes the engine works with.

#include <asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "wire/transport_error.hpp"
#include "wire/viewer_control.hpp"
#include "viewer/session.hpp"

namespace ryn::viewer {

// The framed Hello (payload at most 4096 bytes). The access code is taken out of `pin` and every
// copy of it is wiped; the caller wipes the returned frame once it is written.
Result<std::vector<std::uint8_t>, protocol::TransportError> encode_hello(std::optional<std::string> viewer_name,
                                                                         std::optional<std::string> pin,
                                                                         std::uint32_t features);

// The host's first reply.
struct FirstReplyAck {
    std::uint16_t version = 0;
    std::string host_name;
    std::optional<VideoInfoView> video;
    std::uint32_t features = 0;
};
struct FirstReplyDenied {
    std::string reason;
    std::uint16_t code = 0;
};
struct FirstReplyOther {
    std::string debug;
};
using FirstReply = std::variant<FirstReplyAck, FirstReplyDenied, FirstReplyOther>;
// The decoder's own text on failure.
Result<FirstReply, std::string> decode_first_reply(std::span<const std::uint8_t> payload);

// Any later host message as the control loop handles it; nothing when it does not decode.
std::optional<HostMessage> decode_host_message(std::span<const std::uint8_t> payload);

// A viewer message framed for the session (payload at most 256 KiB).
Result<ControlFrame, protocol::TransportError> encode_session_control(const protocol::ViewerControl& message);

// Encodes (payload at most 256 KiB) and queues one message for the control stream. Encoding
// errors come back unchanged and nothing is queued; "closed" "bağlantı kapalı" once the writer ended.
asio::awaitable<Status<protocol::TransportError>> send_viewer_control(const ViewerSession& session,
                                                                      protocol::ViewerControl message);

// Overwrites a text's whole buffer with zeros and empties it.
void wipe_text(std::string& text);

}  // namespace ryn::viewer
