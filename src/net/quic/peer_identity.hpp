#pragma once
// Who is on the other end of a connection: the identity in the first certificate the peer
// presented (later ones are ignored), optionally checked against a pinned fingerprint. Errors are
// transport errors: `Protocol` for an unreadable identity, `HostKeyMismatch` for another key.

#include <optional>

#include "base/result.hpp"
#include "identity/fingerprint.hpp"
#include "net/quic/connection.hpp"
#include "wire/transport_error.hpp"

namespace ryn::net::quic {

// The identity of the peer from the first certificate it presented.
base::Result<identity::PeerIdentity, wire::TransportError> peer_identity(const Connection& connection);

// peer_identity, then the optional pin. On an unreadable identity the connection is closed with
// 1 "kimlik okunamadi"; on another key with 14 "kimlik uyusmuyor" and the result is
// `HostKeyMismatch` with the presented fingerprint. Otherwise the
// identity, and the connection stays open.
base::Result<identity::PeerIdentity, wire::TransportError> verify_peer_identity(
    Connection& connection, const std::optional<identity::Fingerprint>& expected);

}  // namespace ryn::net::quic
