/*
 * Translates between the wire messages and the handshake's own types. encode_hello fills a Hello
 * and frames it; decode_first_reply reduces the host's message to accepted, denied or anything
 * else, leaving the judgement of its values to the caller.
 */
#include "viewer/connect/hello.hpp"

#include "wire/host_control.hpp"
#include "wire/text_clean.hpp"

namespace ryn::viewer::connect {

base::Result<std::vector<std::uint8_t>, wire::TransportError> encode_hello(std::optional<std::string> viewer_name,
                                                                         std::optional<base::SecretBytes> pin,
                                                                         std::uint32_t features) {
    wire::ViewerControl message(std::in_place_type<wire::Hello>);
    auto& hello = std::get<wire::Hello>(message);
    hello.version = wire::PROTOCOL_VERSION;
    hello.viewer_name = std::move(viewer_name);
    hello.pin = std::move(pin);
    hello.features = features;
    auto frame = wire::encode_viewer_control(message, wire::kHelloMaxPayload);
    if (!frame) return base::Err{std::move(frame).error()};
    return std::move(*frame);
}

base::Result<FirstReply, std::string> decode_first_reply(std::span<const std::uint8_t> payload) {
    auto decoded = wire::decode_host_control(payload);
    if (!decoded) {
        std::string text = decoded.error().text();
        constexpr std::string_view prefix = "CBOR çözümlenemedi: ";
        // accept_reply puts the same words in front of this text, so leaving them here would show
        // them twice. size() counts UTF-8 bytes, as erase does.
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
        return base::Err{std::move(text)};
    }
    if (auto* ack = std::get_if<wire::HelloAck>(&*decoded)) {
        FirstReplyAck out;
        out.version = ack->version;
        out.host_name = ack->host_name;
        if (ack->video) out.video = session::VideoInfoView{ack->video->width, ack->video->height, ack->video->fps};
        out.features = ack->features;
        return FirstReply{std::move(out)};
    }
    if (auto* denied = std::get_if<wire::Denied>(&*decoded))
        return FirstReply{FirstReplyDenied{denied->reason, denied->code}};
    // A well-formed message of another kind is not a decoding error: the caller gets its debug
    // text and closes the connection for it.
    return FirstReply{FirstReplyOther{wire::debug_text(*decoded)}};
}

}  // namespace ryn::viewer::connect
