#pragma once
// The session handshake on a reached host: the identity gate for the access code, the control
// stream, Hello out, and the host's first answer within the answer deadline.

#include <asio/awaitable.hpp>

#include <memory>

#include "base/result.hpp"
#include "base/task_group.hpp"
#include "net/quic/stream.hpp"
#include "wire/transport_error.hpp"
#include "viewer/connect/open_connection.hpp"
#include "viewer/session/session.hpp"

namespace ryn::viewer::connect {

struct ControlStream {
    net::quic::SendStream send;
    std::shared_ptr<net::quic::RecvStream> recv;
};

// An access code goes only to a host whose key was fixed for the connection or is a known host's;
// otherwise the connection is closed with 14 "kimlik onaylanmadi".
base::Status<TransportError> check_access_code_gate(const ConnectedHost& host);

asio::awaitable<base::Result<ControlStream, TransportError>> open_control_stream(net::quic::Connection& connection);

// Writes the Hello; the access code moves out of `host` and every copy of it is wiped.
asio::awaitable<base::Status<TransportError>> send_hello(ConnectedHost& host, net::quic::SendStream& send);

// Reads the host's first answer within the answer deadline: the accepted HelloAck (host name
// cleaned, only a plausible video, negotiated features), or the error of a refusal, an unexpected
// message, a bad frame or the deadline (each closing the connection with its own code).
asio::awaitable<base::Result<session::AcceptedHello, TransportError>> await_host_answer(const ConnectedHost& host,
                                                                         const ControlStream& control,
                                                                         base::TaskGroup& tasks);

}  // namespace ryn::viewer::connect
