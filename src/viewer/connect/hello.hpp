#pragma once
// The session handshake's messages: the viewer's Hello and the host's first reply.

#include <asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "wire/transport_error.hpp"
#include "wire/viewer_control.hpp"
#include "viewer/session/session_info.hpp"

namespace ryn::viewer::connect {

// The framed Hello (payload at most 4096 bytes). The access code stays in wiping buffers; the
// caller wipes the returned frame once it is written.
base::Result<std::vector<std::uint8_t>, wire::TransportError> encode_hello(std::optional<std::string> viewer_name,
                                                                         std::optional<base::SecretBytes> pin,
                                                                         std::uint32_t features);

// The host's first reply.
struct FirstReplyAck {
    std::uint16_t version = 0;
    std::string host_name;
    std::optional<session::VideoInfoView> video;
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
base::Result<FirstReply, std::string> decode_first_reply(std::span<const std::uint8_t> payload);

}  // namespace ryn::viewer::connect
