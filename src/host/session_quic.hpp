/*
 * Two adapters that let the session's tasks run against interfaces while run_session supplies the
 * QUIC side. The writer owns the control send stream and is shared by several tasks; the link
 * shares the connection with run_session, which closes it at the end. That close makes pending
 * writes fail, and so lets the tasks be joined.
 */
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

class QuicControlWriter final : public session::ControlWriter {
public:
    explicit QuicControlWriter(net::quic::SendStream send) : send_(std::move(send)) {}

    // Not part of ControlWriter: run_session calls it on the concrete type for file answers, and
    // the simpler overrides below go through it.
    asio::awaitable<bool> write(const wire::HostControl& message);

    asio::awaitable<bool> video_start(const media::source::VideoInfo& info) override;
    asio::awaitable<bool> video_stop() override;
    asio::awaitable<bool> video_stats(const session::VideoStatsFigures& stats) override;
    asio::awaitable<bool> cursor(const std::vector<session::CursorMsg>& messages) override;
    asio::awaitable<bool> input_status(bool ok, const std::string& reason) override;

    // Does not take lock_, so a message written through this reference would not wait its turn.
    net::quic::SendStream& stream() { return send_; }

private:
    // Guards send_ for the length of a whole message, or of a whole cursor batch.
    base::AsyncMutex lock_;
    net::quic::SendStream send_;
};

class QuicSessionLink final : public session::SessionLink {
public:
    explicit QuicSessionLink(net::quic::ConnectionPtr c) : conn_(std::move(c)) {}
    asio::awaitable<std::unique_ptr<session::VideoStreamOut>> open_uni() override;
    session::ConnectionFigures figures() const override;
    // A stored close reason is what marks the connection as closed, whichever side closed it.
    bool is_closed() const override { return conn_->close_reason().has_value(); }

private:
    net::quic::ConnectionPtr conn_;
};

session::ConnectionFigures connection_figures(const net::quic::Connection& c);
wire::VideoInfo to_wire(const media::source::VideoInfo& v);

}  // namespace ryn::host
