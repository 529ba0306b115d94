#pragma once
// The viewer's side of reaching a host: a fresh client endpoint per attempt, the handshake with
// its deadline, the host's identity from its certificate, and the translation of the way a
// connection ended into an error with a Turkish text.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/task_group.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "base/secret_bytes.hpp"
#include "wire/transport_error.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/types.hpp"
#include "identity/trust/verifiers.hpp"
#include "viewer/session/session_info.hpp"
#include "viewer/text.hpp"

namespace ryn::viewer::connect {

using wire::TransportError;
using Fingerprint = identity::Fingerprint;

struct ConnectOptions {
    std::optional<base::SecretBytes> access_code;  // carried, never read here
    std::optional<std::string> viewer_name;
    std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(10)};
    std::chrono::nanoseconds answer_timeout{std::chrono::seconds(75)};
    SocketAddr addr;
    std::uint32_t features = 1;
    std::optional<Fingerprint> expected_fingerprint;
};

// A host connection that passed the handshake and the identity read. The access code buffer is
// wiped when the record goes.
struct ConnectedHost {
    identity::PeerIdentity peer;
    std::optional<base::SecretBytes> access_code;
    std::optional<std::string> viewer_name;
    std::chrono::nanoseconds answer_timeout{std::chrono::seconds(75)};
    net::quic::ConnectionPtr connection;
    net::quic::EndpointPtr endpoint;
    std::uint32_t features = 1;
    bool pinned = false;
    bool known = false;
    session::ConnectRoute route = session::ConnectRoute::direct;
};

// The direct attempt: new UDP socket of the address's family bound to port 0, one connection
// named "ryn", the handshake deadline, then the host's identity. Every call uses its own socket.
asio::awaitable<base::Result<ConnectedHost, TransportError>> open_viewer_endpoint(ConnectOptions options,
                                                                          const identity::DeviceIdentity& device,
                                                                          asio::any_io_executor executor,
                                                                          base::TaskGroup& tasks);

// Waits for the handshake until `timeout`; a failed handshake becomes "host_key_mismatch" when the
// verifier saw another key, else the mapped close reason, else "connect" with the transport's text.
asio::awaitable<base::Result<net::quic::ConnectionPtr, TransportError>> wait_host_handshake(
    net::quic::ConnectionPtr connection, std::chrono::nanoseconds timeout,
    const std::shared_ptr<identity::trust::PinnedServerVerifier>& verifier, base::TaskGroup& tasks);

// The error a connection's end stands for; nothing for the ends that have no meaning of their own.
std::optional<TransportError> map_close_reason(const net::quic::CloseReason& reason);

// When the connection has already closed, the error of that close replaces `fallback`.
TransportError close_reason_error(const net::quic::Connection& connection, TransportError fallback);

}  // namespace ryn::viewer::connect
