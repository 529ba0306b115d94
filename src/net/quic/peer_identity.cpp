#include "net/quic/peer_identity.hpp"

#include "identity/trust/credentials.hpp"
#include "wire/close_codes.hpp"

namespace ryn::quic {

using protocol::TransportError;

Result<identity::PeerIdentity, TransportError> peer_identity(const Connection& connection) {
    auto chain = connection.peer_certificates();
    if (chain.empty()) return Err{TransportError::protocol("karşı taraf sertifikası yok")};
    auto key = trust::ed25519_key_from_certificate(chain.front());
    if (!key) return Err{std::move(key).error()};
    return identity::PeerIdentity::from_public_key(*key);
}

Result<identity::PeerIdentity, TransportError> verify_peer_identity(Connection& connection,
                                                                    const std::optional<identity::Fingerprint>& expected) {
    auto peer = peer_identity(connection);
    if (!peer) {
        connection.close(protocol::close_code::kIdentityUnreadable, protocol::close_reason::kIdentityUnreadable);
        return Err{std::move(peer).error()};
    }
    if (expected && *expected != peer->fingerprint) {
        connection.close(protocol::close_code::kAbandoned, protocol::close_reason::kIdentityMismatch);
        return Err{TransportError::host_key_mismatch(peer->fingerprint_hex)};
    }
    return std::move(*peer);
}

}  // namespace ryn::quic
