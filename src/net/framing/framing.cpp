/*
 * Moves length-prefixed frames over one half of a stream. Both frame readers first take the length
 * through a shared step that enforces the limit, then fill their own kind of buffer through the
 * same exact read. Stream errors become transport errors in one function per direction, and the
 * read direction also marks the stream as mid-frame. Writes hand over a finished frame in one
 * call.
 */
#include "net/framing/framing.hpp"

#include <algorithm>
#include <string>

#include "wire/frame.hpp"

namespace ryn::net::framing {
namespace {

constexpr const char* kEndedEarly = "ak\xC4\xB1\xC5\x9F beklenenden erken bitti";

std::string failure_text(const stream::StreamError& e) {
    switch (e.kind) {
        case stream::StreamFailure::stopped_by_peer: return "sending stopped by peer: error " + std::to_string(e.code);
        case stream::StreamFailure::reset_by_peer: return "stream reset by peer: error " + std::to_string(e.code);
        case stream::StreamFailure::connection_lost: return "connection lost";
        case stream::StreamFailure::closed_stream: return "closed stream";
        case stream::StreamFailure::unordered_read: return "ordered read after unordered read";
        case stream::StreamFailure::zero_rtt_rejected: return "0-RTT rejected";
    }
    // Reached just for a value outside the listed kinds.
    return "connection lost";
}

}  // namespace

TransportError write_failure(const stream::StreamError& e) { return TransportError::io(failure_text(e)); }

TransportError read_failure(const stream::StreamError& e) {
    return TransportError::closed(failure_text(e)).mark_stream_mid_frame();
}

asio::awaitable<base::Status<TransportError>> send_frame_bytes(stream::SendStream& send, std::span<const std::uint8_t> frame) {
    auto r = co_await send.write_all(frame);
    if (!r) co_return base::Err{write_failure(r.error())};
    co_return base::ok;
}

asio::awaitable<base::Status<TransportError>> read_exact_frame_bytes(stream::RecvStream& recv, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = co_await recv.read_some(buffer.subspan(filled));
        if (!n) co_return base::Err{read_failure(n.error())};
        // The loop asks for a non-empty span, so zero bytes can only mean that the peer ended the
        // stream.
        if (*n == 0) co_return base::Err{TransportError::closed(kEndedEarly).mark_stream_mid_frame()};
        filled += *n;
    }
    co_return base::ok;
}

asio::awaitable<base::Result<Payload, TransportError>> read_frame_payload(stream::RecvStream& recv, std::size_t length) {
    Payload payload;
    if (length == 0) co_return payload;
    // Reserves one piece at most, so a large announced length costs memory only as the bytes
    // arrive.
    payload.reserve(std::min(length, kPayloadPiece));
    while (payload.size() < length) {
        const std::size_t have = payload.size();
        // A length of 150000 is read as 65536, 65536 and 18928 bytes.
        const std::size_t piece = std::min(length - have, kPayloadPiece);
        // Growing may move the storage, so the span for the read is taken after this, not before.
        payload.resize(have + piece);
        auto r = co_await read_exact_frame_bytes(recv, std::span(payload).subspan(have, piece));
        if (!r) co_return base::Err{std::move(r).error()};
    }
    co_return payload;
}

namespace {
// The next frame's payload length, refused when over `maximum`.
asio::awaitable<base::Result<std::uint32_t, TransportError>> read_frame_length(stream::RecvStream& recv,
                                                                         std::uint32_t maximum) {
    std::uint8_t head[4];
    auto r = co_await read_exact_frame_bytes(recv, head);
    if (!r) co_return base::Err{std::move(r).error()};
    // Bytes 00 01 00 02 give 65538. The casts come before the shifts so that a high first byte is
    // not shifted into the sign bit of an int.
    const std::uint32_t length = static_cast<std::uint32_t>(head[0]) << 24 | static_cast<std::uint32_t>(head[1]) << 16 |
                                 static_cast<std::uint32_t>(head[2]) << 8 | head[3];
    // Checked before either reader allocates for the payload, so `maximum` also bounds that
    // memory.
    if (length > maximum) co_return base::Err{wire::message_too_large(length).mark_stream_mid_frame()};
    co_return length;
}
}  // namespace

asio::awaitable<base::Result<Payload, TransportError>> read_frame(stream::RecvStream& recv, std::uint32_t maximum) {
    auto length = co_await read_frame_length(recv, maximum);
    if (!length) co_return base::Err{std::move(length).error()};
    co_return co_await read_frame_payload(recv, *length);
}

asio::awaitable<base::Result<base::SecretBytes, TransportError>> read_secret_frame(stream::RecvStream& recv,
                                                                                std::uint32_t maximum) {
    auto length = co_await read_frame_length(recv, maximum);
    if (!length) co_return base::Err{std::move(length).error()};
    // Allocated once at full length, since a growing buffer would leave old copies of the secret
    // behind when it moved.
    base::SecretBytes payload(*length);
    if (*length > 0) {
        auto r = co_await read_exact_frame_bytes(recv, payload.span());
        if (!r) co_return base::Err{std::move(r).error()};
    }
    co_return payload;
}

asio::awaitable<base::Status<TransportError>> write_host_control(stream::SendStream& send,
                                                           const wire::HostControl& message) {
    auto frame = wire::encode_host_control(message);
    // An encoding error returns before the stream is touched.
    if (!frame) co_return base::Err{std::move(frame).error()};
    co_return co_await send_frame_bytes(send, *frame);
}

}  // namespace ryn::net::framing
