/*
 * Carries the host's session traffic over QUIC streams. Outgoing control messages are turned into
 * protocol structures, encoded into frames and written to one shared send stream under a coroutine
 * lock, while each video stream is a separate one-way stream behind the VideoStreamOut interface.
 * Incoming control frames are read by a free function that checks the announced length before it
 * allocates. Writers report failure as a plain false or null, and only the frame reader returns a
 * detailed transport error.
 */
#include "host/session_quic.hpp"

namespace ryn::host {

namespace {
// Owns its send stream and reduces the QUIC results to what the interface offers: write_all keeps
// only success or failure, and finish drops its result because it returns nothing.
class QuicVideoStream final : public VideoStreamOut {
public:
    explicit QuicVideoStream(quic::SendStream s) : s_(std::move(s)) {}
    asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) override {
        auto r = co_await s_.write_all(bytes);
        co_return r.has_value();
    }
    void finish() override { (void)s_.finish(); }
    void set_priority(int p) override { s_.set_priority(p); }

private:
    quic::SendStream s_;
};

protocol::HostControl shape_message(const CursorShapeMsg& m) {
    protocol::CursorShape s;
    s.id = m.id;
    s.width = m.width;
    s.height = m.height;
    s.hot_x = m.hot_x;
    s.hot_y = m.hot_y;
    s.rle.bytes = m.rle;
    s.scale_pct = m.scale_pct;
    return s;
}
}  // namespace

protocol::VideoInfo to_wire(const capture::VideoInfo& v) { return protocol::VideoInfo{v.width, v.height, v.fps}; }

// Encoding comes before the lock, so a message that cannot be encoded never holds up other
// writers. The guard then lives across the awaited write; without it two coroutines could
// interleave parts of their frames on the stream.
asio::awaitable<bool> QuicControlWriter::write(const protocol::HostControl& message) {
    auto frame = protocol::encode_host_control(message);
    if (!frame) co_return false;
    auto guard = co_await lock_.lock();
    auto r = co_await send_.write_all(*frame);
    co_return r.has_value();
}

asio::awaitable<bool> QuicControlWriter::video_start(const capture::VideoInfo& info) {
    co_return co_await write(protocol::VideoStart{to_wire(info)});
}

asio::awaitable<bool> QuicControlWriter::video_stop() { co_return co_await write(protocol::VideoStop{}); }

asio::awaitable<bool> QuicControlWriter::video_stats(const VideoStatsFigures& f) {
    protocol::VideoStats s;
    s.encoder = f.encoder;
    s.hardware = f.hardware;
    s.fps = f.fps;
    s.kbps = f.kbps;
    s.encode_us = f.encode_us;
    s.rtt_us = f.rtt_us;
    s.capture_fps = f.capture_fps;
    s.skipped = f.skipped;
    s.loss_permille = f.loss_permille;
    co_return co_await write(s);
}

// Encodes everything into one buffer first, so a single message that fails to encode means that
// none of the batch is sent. The order of the input is kept.
asio::awaitable<bool> QuicControlWriter::cursor(const std::vector<CursorMsg>& messages) {
    // All messages of one tick go out under one hold of the lock, shape before position.
    std::vector<std::uint8_t> bytes;
    for (const auto& m : messages) {
        protocol::HostControl hc;
        if (auto* s = std::get_if<CursorShapeMsg>(&m)) hc = shape_message(*s);
        else {
            const auto& p = std::get<CursorPosMsg>(m);
            hc = protocol::CursorPos{p.x, p.y, p.visible, p.shape};
        }
        auto frame = protocol::encode_host_control(hc);
        if (!frame) co_return false;
        bytes.insert(bytes.end(), frame->begin(), frame->end());
    }
    auto guard = co_await lock_.lock();
    auto r = co_await send_.write_all(bytes);
    co_return r.has_value();
}

asio::awaitable<bool> QuicControlWriter::input_status(bool ok, const std::string& reason) {
    co_return co_await write(protocol::InputStatus{ok, reason});
}

// Gives null when the connection cannot open a stream; callers must check before use.
asio::awaitable<std::unique_ptr<VideoStreamOut>> QuicSessionLink::open_uni() {
    auto s = co_await conn_->open_uni();
    if (!s) co_return nullptr;
    co_return std::make_unique<QuicVideoStream>(std::move(*s));
}

ConnectionFigures connection_figures(const quic::Connection& c) {
    const auto st = c.stats();
    return ConnectionFigures{st.smoothed_rtt, st.packets_sent,     st.packets_lost,
                             st.congestion_events, st.congestion_window, st.bytes_sent};
}

ConnectionFigures QuicSessionLink::figures() const { return connection_figures(*conn_); }

asio::awaitable<Result<std::vector<std::uint8_t>, protocol::TransportError>> read_control_frame(
    stream::RecvStream& recv, std::uint32_t maximum) {
    using protocol::TransportError;
    // Loops because read_some may return fewer bytes than asked. Zero bytes means the stream
    // ended, which is an error here even between two frames. Capturing recv by reference works
    // because the lambda is awaited only within this coroutine.
    auto read_exact = [&recv](std::span<std::uint8_t> buf) -> asio::awaitable<std::optional<TransportError>> {
        std::size_t got = 0;
        while (got < buf.size()) {
            auto r = co_await recv.read_some(buf.subspan(got));
            if (!r) co_return TransportError::closed("akış okunamadı");
            if (*r == 0) co_return TransportError::closed("akış beklenenden erken bitti");
            got += *r;
        }
        co_return std::nullopt;
    };
    std::uint8_t head[4];
    if (auto e = co_await read_exact(head)) co_return Err{std::move(*e)};
    // The length is big-endian: 00 00 01 02 gives 258. Widening each byte first keeps the shift by
    // 24 out of signed int.
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    // Checked before the allocation, so a peer cannot make the host reserve more than maximum
    // bytes.
    if (n > maximum) co_return Err{protocol::message_too_large(n)};
    std::vector<std::uint8_t> payload(n);
    // A length of zero is valid and yields an empty payload.
    if (n > 0) {
        if (auto e = co_await read_exact(payload)) co_return Err{std::move(*e)};
    }
    co_return payload;
}

}  // namespace ryn::host
