/*
 * Derives the peer's identity from the Ed25519 key in its certificate and compares the fingerprint
 * with an optional pin; reading alone leaves the connection untouched, while verifying closes it
 * before returning either error.
 */
#include "net/quic/peer_identity.hpp"

#include "identity/trust/credentials.hpp"
#include "wire/close_codes.hpp"

namespace ryn::net::quic {

using wire::TransportError;

base::Result<identity::PeerIdentity, TransportError> peer_identity(const Connection& connection) {
    auto chain = connection.peer_certificates();
    // An empty chain has to end here, since front() below needs an element.
    if (chain.empty()) return base::Err{TransportError::protocol("karşı taraf sertifikası yok")};
    auto key = identity::trust::ed25519_key_from_certificate(chain.front());
    if (!key) return base::Err{std::move(key).error()};
    return identity::PeerIdentity::from_public_key(*key);
}

base::Result<identity::PeerIdentity, TransportError> verify_peer_identity(Connection& connection,
                                                                    const std::optional<identity::Fingerprint>& expected) {
    auto peer = peer_identity(connection);
    if (!peer) {
        connection.close(wire::close_code::kIdentityUnreadable, wire::close_reason::kIdentityUnreadable);
        return base::Err{std::move(peer).error()};
    }
    // With no pin the comparison is skipped and whichever identity was readable is accepted, so a
    // caller expecting one particular peer must pass its fingerprint.
    if (expected && *expected != peer->fingerprint) {
        connection.close(wire::close_code::kAbandoned, wire::close_reason::kIdentityMismatch);
        return base::Err{TransportError::host_key_mismatch(peer->fingerprint)};
    }
    return std::move(*peer);
}

}  // namespace ryn::net::quic
