/*
 * Adapts the session's abstract control writer, video stream and link to QUIC. Control calls build
 * a wire::HostControl and end in write_host_control under one lock, so messages from the cursor,
 * statistics, input and file tasks never mix on the shared stream. Video bytes go through a stream
 * of their own without that lock. Transport errors are reduced to false or a null pointer, which
 * the session's tasks take as their signal to stop or start over.
 */
#include "host/session_quic.hpp"

#include "net/framing/framing.hpp"

namespace ryn::host {

namespace {
// Owns the send stream, so destroying this object also ends the sender's hold on it.
class QuicVideoStream final : public session::VideoStreamOut {
public:
    explicit QuicVideoStream(net::quic::SendStream s) : s_(std::move(s)) {}
    asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) override {
        auto r = co_await s_.write_all(bytes);
        co_return r.has_value();
    }
    // The result is dropped because the sender is done with the stream either way.
    void finish() override { (void)s_.finish(); }
    void set_priority(int p) override { s_.set_priority(p); }

private:
    net::quic::SendStream s_;
};

wire::HostControl shape_message(const session::CursorShapeMsg& m) {
    wire::CursorShape s;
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

wire::VideoInfo to_wire(const media::source::VideoInfo& v) { return wire::VideoInfo{v.width, v.height, v.fps}; }

asio::awaitable<bool> QuicControlWriter::write(const wire::HostControl& message) {
    // Held until the whole message is written; releasing it earlier would let another task's bytes
    // land inside this one.
    auto guard = co_await lock_.lock();
    auto r = co_await net::framing::write_host_control(send_, message);
    co_return r.has_value();
}

asio::awaitable<bool> QuicControlWriter::video_start(const media::source::VideoInfo& info) {
    const wire::HostControl m = wire::VideoStart{to_wire(info)};
    co_return co_await write(m);
}

asio::awaitable<bool> QuicControlWriter::video_stop() {
    const wire::HostControl m = wire::VideoStop{};
    co_return co_await write(m);
}

asio::awaitable<bool> QuicControlWriter::video_stats(const session::VideoStatsFigures& f) {
    const wire::HostControl m = f;
    co_return co_await write(m);
}

asio::awaitable<bool> QuicControlWriter::cursor(const std::vector<session::CursorMsg>& messages) {
    // All messages of one tick go out under one hold of the lock, shape before position.
    auto guard = co_await lock_.lock();
    for (const auto& m : messages) {
        wire::HostControl hc;
        if (auto* s = std::get_if<session::CursorShapeMsg>(&m)) {
            hc = shape_message(*s);
        } else {
            const auto& p = std::get<session::CursorPosMsg>(m);
            hc = wire::CursorPos{p.x, p.y, p.visible, p.shape};
        }
        // Calls the framing directly, since write() would wait for the lock this coroutine already
        // holds. On a failure the messages before it have already gone out and the rest are
        // skipped.
        if (!(co_await net::framing::write_host_control(send_, hc)).has_value()) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> QuicControlWriter::input_status(bool ok, const std::string& reason) {
    const wire::HostControl m = wire::InputStatus{ok, reason};
    co_return co_await write(m);
}

asio::awaitable<std::unique_ptr<session::VideoStreamOut>> QuicSessionLink::open_uni() {
    auto s = co_await conn_->open_uni();
    // send_video_stream tests for null and then withdraws its announcement.
    if (!s) co_return nullptr;
    co_return std::make_unique<QuicVideoStream>(std::move(*s));
}

// The fields are filled by position, so their order must match the declaration of
// ConnectionFigures.
session::ConnectionFigures connection_figures(const net::quic::Connection& c) {
    const auto st = c.stats();
    return session::ConnectionFigures{st.smoothed_rtt, st.packets_sent,     st.packets_lost,
                             st.congestion_events, st.congestion_window, st.bytes_sent};
}

session::ConnectionFigures QuicSessionLink::figures() const { return connection_figures(*conn_); }

}  // namespace ryn::host
