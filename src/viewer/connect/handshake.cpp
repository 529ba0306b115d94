#include "viewer/connect/handshake.hpp"

#include "net/framing/framing.hpp"
#include "wire/close_codes.hpp"
#include "wire/text_clean.hpp"
#include "base/race.hpp"
#include "viewer/connect/hello.hpp"
#include "viewer/events.hpp"
#include "base/wipe.hpp"

namespace ryn::viewer {
namespace {

bool plausible_video(const VideoInfoView& v) {
    return v.width >= 1 && v.width <= 16384 && v.height >= 1 && v.height <= 16384 && v.fps != 0;
}

// Default-constructible, as a channel's value must be.
struct FirstFrame {
    Result<std::vector<std::uint8_t>, TransportError> payload = Err{TransportError::closed("")};
};

asio::awaitable<FirstFrame> read_first_frame(std::shared_ptr<quic::RecvStream> recv) {
    FirstFrame out;
    out.payload = co_await framing::read_frame(*recv, kMaxControlPayload);
    co_return out;
}

Result<AcceptedHello, TransportError> accept_reply(const ConnectedHost& host, std::span<const std::uint8_t> payload) {
    auto& connection = *host.connection;
    auto decoded = decode_first_reply(payload);
    if (!decoded)
        return Err{close_reason_error(connection, TransportError::protocol("CBOR çözümlenemedi: " + decoded.error()))};
    if (auto* denied = std::get_if<FirstReplyDenied>(&*decoded)) {
        connection.close(protocol::close_code::kRefusalRead, protocol::close_reason::kRefusalRead);
        auto text = protocol::sanitize_display_text(denied->reason, 200);
        if (text.empty()) text = default_refusal_text();
        return Err{TransportError::denied(protocol::deny_kind_from_code(denied->code), text)};
    }
    if (auto* other = std::get_if<FirstReplyOther>(&*decoded)) {
        connection.close(protocol::close_code::kProtocolError, protocol::close_reason::kUnexpectedMessage);
        return Err{TransportError::protocol("HelloAck bekleniyordu, gelen: " + other->debug)};
    }
    const auto& hello_ack = std::get<FirstReplyAck>(*decoded);
    AcceptedHello ack;
    ack.version = hello_ack.version;
    ack.host_name = protocol::sanitize_peer_name(hello_ack.host_name).value_or("");
    if (hello_ack.video && plausible_video(*hello_ack.video)) ack.video = hello_ack.video;
    ack.features = hello_ack.features & host.features;
    return ack;
}

}  // namespace

Status<TransportError> check_access_code_gate(const ConnectedHost& host) {
    if (!host.access_code || host.pinned || host.known) return ok;
    host.connection->close(protocol::close_code::kAbandoned, protocol::close_reason::kIdentityUnconfirmed);
    return Err{TransportError::identity_unconfirmed()};
}

asio::awaitable<Result<ControlStream, TransportError>> open_control_stream(quic::Connection& connection) {
    auto bi = co_await connection.open_bi();
    if (!bi)
        co_return Err{close_reason_error(
            connection, TransportError::connect("kontrol kanalı açılamadı: " + bi.error().describe()))};
    co_return ControlStream{std::move(bi->send), std::make_shared<quic::RecvStream>(std::move(bi->recv))};
}

asio::awaitable<Status<TransportError>> send_hello(ConnectedHost& host, quic::SendStream& send) {
    std::optional<std::string> name;
    if (host.viewer_name) name = protocol::sanitize_peer_name(*host.viewer_name);
    auto frame = encode_hello(std::move(name), std::exchange(host.access_code, std::nullopt), host.features);
    if (!frame) co_return Err{std::move(frame).error()};
    auto written = co_await framing::send_frame_bytes(send, *frame);
    protect::wipe(*frame);
    if (!written) co_return Err{close_reason_error(*host.connection, std::move(written).error())};
    co_return ok;
}

asio::awaitable<Result<AcceptedHello, TransportError>> await_host_answer(const ConnectedHost& host,
                                                                         const ControlStream& control,
                                                                         TaskGroup& tasks) {
    auto read = read_first_frame(control.recv);
    auto& clock = *host::real_task_clock();
    auto reply = co_await host::until_deadline(clock, clock.now() + host.answer_timeout, std::move(read), &tasks);
    if (!reply) {
        host.connection->close(protocol::close_code::kAbandoned, protocol::close_reason::kAnswerTimeout);
        co_return Err{TransportError::timeout("Karşı bilgisayardan yanıt gelmiyor.")};
    }
    if (!reply->payload) co_return Err{close_reason_error(*host.connection, std::move(reply->payload).error())};
    co_return accept_reply(host, *reply->payload);
}

}  // namespace ryn::viewer
