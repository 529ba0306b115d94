#include "viewer/connect/hello.hpp"

#include "wire/host_control.hpp"
#include "wire/text_clean.hpp"

namespace ryn::viewer {

Result<std::vector<std::uint8_t>, protocol::TransportError> encode_hello(std::optional<std::string> viewer_name,
                                                                         std::optional<protect::SecretBytes> pin,
                                                                         std::uint32_t features) {
    protocol::ViewerControl message(std::in_place_type<protocol::Hello>);
    auto& hello = std::get<protocol::Hello>(message);
    hello.version = protocol::PROTOCOL_VERSION;
    hello.viewer_name = std::move(viewer_name);
    hello.pin = std::move(pin);
    hello.features = features;
    auto frame = protocol::encode_viewer_control(message, protocol::kHelloMaxPayload);
    if (!frame) return Err{std::move(frame).error()};
    return std::move(*frame);
}

Result<FirstReply, std::string> decode_first_reply(std::span<const std::uint8_t> payload) {
    auto decoded = protocol::decode_host_control(payload);
    if (!decoded) {
        std::string text = decoded.error().text();
        constexpr std::string_view prefix = "CBOR çözümlenemedi: ";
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
    return FirstReply{FirstReplyOther{protocol::debug_text(*decoded)}};
}

}  // namespace ryn::viewer
