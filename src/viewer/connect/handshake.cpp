/*
 * Carries a reached host through the opening exchange, from the key check to the host's first
 * answer. connect_viewer runs the four public steps in order, and an error from one ends the
 * attempt. The key check has to precede send_hello, which takes the access code out of the host
 * record. The answer is read in a coroutine of its own under a deadline, then sorted by
 * accept_reply into an accepted session or an error.
 */
#include "viewer/connect/handshake.hpp"

#include "net/framing/framing.hpp"
#include "wire/close_codes.hpp"
#include "wire/text_clean.hpp"
#include "base/race.hpp"
#include "viewer/connect/hello.hpp"
#include "viewer/events.hpp"
#include "base/wipe.hpp"

namespace ryn::viewer::connect {
namespace {

// Both bounds are included: 1 and 16384 pass, 0 and 16385 fail.
bool plausible_video(const session::VideoInfoView& v) {
    return v.width >= 1 && v.width <= 16384 && v.height >= 1 && v.height <= 16384 && v.fps != 0;
}

// Default-constructible, as a channel's value must be.
struct FirstFrame {
    // Begins as a closed error, so an untouched FirstFrame reads as a failure and not as an empty
    // payload.
    base::Result<std::vector<std::uint8_t>, TransportError> payload = base::Err{TransportError::closed("")};
};

// The pointer is held by value in the coroutine, so the stream outlives a caller that stops
// waiting at the deadline.
asio::awaitable<FirstFrame> read_first_frame(std::shared_ptr<net::quic::RecvStream> recv) {
    FirstFrame out;
    out.payload = co_await net::framing::read_frame(*recv, session::kMaxControlPayload);
    co_return out;
}

base::Result<session::AcceptedHello, TransportError> accept_reply(const ConnectedHost& host, std::span<const std::uint8_t> payload) {
    auto& connection = *host.connection;
    auto decoded = decode_first_reply(payload);
    if (!decoded)
        return base::Err{close_reason_error(connection, TransportError::protocol("CBOR çözümlenemedi: " + decoded.error()))};
    if (auto* denied = std::get_if<FirstReplyDenied>(&*decoded)) {
        connection.close(wire::close_code::kRefusalRead, wire::close_reason::kRefusalRead);
        // The reason comes from the other machine and is shown to the user, so it is cleaned
        // first; one that cleans down to nothing gets the default text.
        auto text = wire::sanitize_display_text(denied->reason, 200);
        if (text.empty()) text = default_refusal_text();
        return base::Err{TransportError::denied(wire::deny_kind_from_code(denied->code), text)};
    }
    if (auto* other = std::get_if<FirstReplyOther>(&*decoded)) {
        connection.close(wire::close_code::kProtocolError, wire::close_reason::kUnexpectedMessage);
        return base::Err{TransportError::protocol("HelloAck bekleniyordu, gelen: " + other->debug)};
    }
    const auto& hello_ack = std::get<FirstReplyAck>(*decoded);
    session::AcceptedHello ack;
    ack.version = hello_ack.version;
    ack.host_name = wire::sanitize_peer_name(hello_ack.host_name).value_or("");
    // An implausible size or rate drops only the video; the session is still accepted.
    if (hello_ack.video && plausible_video(*hello_ack.video)) ack.video = hello_ack.video;
    // Keeps just the bits both sides have: 0b011 here and 0b110 from the host give 0b010.
    ack.features = hello_ack.features & host.features;
    return ack;
}

}  // namespace

base::Status<TransportError> check_access_code_gate(const ConnectedHost& host) {
    // With no code to send, even an unknown host passes.
    if (!host.access_code || host.pinned || host.known) return base::ok;
    host.connection->close(wire::close_code::kAbandoned, wire::close_reason::kIdentityUnconfirmed);
    return base::Err{TransportError::identity_unconfirmed()};
}

asio::awaitable<base::Result<ControlStream, TransportError>> open_control_stream(net::quic::Connection& connection) {
    auto bi = co_await connection.open_bi();
    if (!bi)
        co_return base::Err{close_reason_error(
            connection, TransportError::connect("kontrol kanalı açılamadı: " + bi.error().describe()))};
    co_return ControlStream{std::move(bi->send), std::make_shared<net::quic::RecvStream>(std::move(bi->recv))};
}

asio::awaitable<base::Status<TransportError>> send_hello(ConnectedHost& host, net::quic::SendStream& send) {
    std::optional<std::string> name;
    if (host.viewer_name) name = wire::sanitize_peer_name(*host.viewer_name);
    // exchange empties the field; a moved-from optional would still report a value.
    auto frame = encode_hello(std::move(name), std::exchange(host.access_code, std::nullopt), host.features);
    if (!frame) co_return base::Err{std::move(frame).error()};
    auto written = co_await net::framing::send_frame_bytes(send, *frame);
    // Wiped before the result is looked at, so a failed write leaves no code in the frame either.
    base::wipe(*frame);
    if (!written) co_return base::Err{close_reason_error(*host.connection, std::move(written).error())};
    co_return base::ok;
}

asio::awaitable<base::Result<session::AcceptedHello, TransportError>> await_host_answer(const ConnectedHost& host,
                                                                         const ControlStream& control,
                                                                         base::TaskGroup& tasks) {
    auto read = read_first_frame(control.recv);
    auto& clock = *base::real_task_clock();
    auto reply = co_await base::until_deadline(clock, clock.now() + host.answer_timeout, std::move(read), &tasks);
    if (!reply) {
        // Closing also ends the abandoned read, which would otherwise keep waiting on the stream.
        host.connection->close(wire::close_code::kAbandoned, wire::close_reason::kAnswerTimeout);
        co_return base::Err{TransportError::timeout("Karşı bilgisayardan yanıt gelmiyor.")};
    }
    if (!reply->payload) co_return base::Err{close_reason_error(*host.connection, std::move(reply->payload).error())};
    co_return accept_reply(host, *reply->payload);
}

}  // namespace ryn::viewer::connect
