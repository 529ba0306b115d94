#pragma once
// The session's interfaces over a real QUIC connection: the control writer (whole messages under
// a lock granted in request order) and the link the video sender and statistics use.

#include <vector>

#include "base/async_tools.hpp"
#include "host/session/session_io.hpp"
#include "wire/host_control.hpp"
#include "wire/transport_error.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/stream.hpp"

namespace ryn::host {

class QuicControlWriter final : public ControlWriter {
public:
    explicit QuicControlWriter(quic::SendStream send) : send_(std::move(send)) {}

    asio::awaitable<bool> write(const protocol::HostControl& message);

    asio::awaitable<bool> video_start(const capture::VideoInfo& info) override;
    asio::awaitable<bool> video_stop() override;
    asio::awaitable<bool> video_stats(const VideoStatsFigures& stats) override;
    asio::awaitable<bool> cursor(const std::vector<CursorMsg>& messages) override;
    asio::awaitable<bool> input_status(bool ok, const std::string& reason) override;

    quic::SendStream& stream() { return send_; }

private:
    AsyncMutex lock_;
    quic::SendStream send_;
};

class QuicSessionLink final : public SessionLink {
public:
    explicit QuicSessionLink(quic::ConnectionPtr c) : conn_(std::move(c)) {}
    asio::awaitable<std::unique_ptr<VideoStreamOut>> open_uni() override;
    ConnectionFigures figures() const override;
    bool is_closed() const override { return conn_->close_reason().has_value(); }

private:
    quic::ConnectionPtr conn_;
};

ConnectionFigures connection_figures(const quic::Connection& c);
protocol::VideoInfo to_wire(const capture::VideoInfo& v);

}  // namespace ryn::host
