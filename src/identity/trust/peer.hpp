#pragma once
// The device certificate as the TLS layer takes it, and the identity of a connection's peer.
// Errors are transport errors: `Cert` for our own certificate, `Protocol` for an unreadable peer
// identity, `HostKeyMismatch` for a peer with another key than expected.

#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "wire/close_codes.hpp"
#include "identity/certificate.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "wire/transport_error.hpp"
#include "net/quic/connection.hpp"
#include "identity/trust/tls_config.hpp"

namespace ryn::trust {

using protocol::TransportError;

// The self-signed device certificate and its key; `Cert` errors carry "anahtar içe aktarılamadı: "
// or "sertifika üretilemedi: " and the writer's text.
Result<identity::DeviceCertificate, TransportError> make_device_certificate(const identity::DeviceIdentity& identity);

// The device certificate made afresh and checked to load into the TLS layer: `Cert` as above, or
// `Tls` with the TLS layer's text when it refuses the pair.
Result<quic::TlsCredentials, TransportError> make_tls_credentials(const identity::DeviceIdentity& identity);

// The 32-byte subject key of a DER certificate, or `Protocol` ("sertifika çözümlenemedi: ..." or
// "sertifikadaki anahtar Ed25519 değil").
Result<identity::PublicKey, TransportError> ed25519_key_from_certificate(std::span<const std::uint8_t> der);

// The identity of the peer from the first certificate it presented; later ones are ignored.
Result<identity::PeerIdentity, TransportError> peer_identity(const quic::Connection& connection);

// peer_identity, then the optional pin. On an unreadable identity the connection is closed with
// 1 "kimlik okunamadi"; on another key with 14 "kimlik uyusmuyor" and the result is
// `HostKeyMismatch` with the presented fingerprint as 64 lower-case hex digits. Otherwise the
// identity, and the connection stays open.
Result<identity::PeerIdentity, TransportError> verify_peer_identity(quic::Connection& connection,
                                                                    const std::optional<identity::Fingerprint>& expected);

}  // namespace ryn::trust
