#pragma once
// The life of one admitted viewer: reads its control messages, feeds input through the filter,
// runs the session's companion tasks and, at the end, releases held input, restores the video
// source and closes the connection with the session's own code.

#include <asio/awaitable.hpp>

#include "host/host_shared.hpp"
#include "net/quic/stream.hpp"

namespace ryn::host {

asio::awaitable<SessionEndReason> run_session(net::quic::ConnectionPtr connection, net::quic::SendStream control_send,
                                              net::quic::RecvStream control_recv, std::shared_ptr<HostShared> shared,
                                              std::shared_ptr<ActiveSession> session,
                                              std::optional<media::source::VideoInfo> video, std::uint32_t features);

}  // namespace ryn::host
