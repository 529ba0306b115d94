#pragma once
// The device certificate and key as the TLS layer takes them, and the key inside a peer's
// certificate. Errors are transport errors: `Cert` for our own certificate, `Tls` for a pair the
// TLS layer refuses, `Protocol` for an unreadable peer certificate.

#include <span>

#include "base/result.hpp"
#include "identity/certificate.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "wire/transport_error.hpp"
#include "identity/trust/tls_config.hpp"

namespace ryn::identity::trust {

using wire::TransportError;

// The self-signed device certificate and its key; `Cert` errors carry "anahtar içe aktarılamadı: "
// or "sertifika üretilemedi: " and the writer's text.
base::Result<identity::DeviceCertificate, TransportError> make_device_certificate(const identity::DeviceIdentity& identity);

// The device certificate made afresh and checked to load into the TLS layer: `Cert` as above, or
// `Tls` with the TLS layer's text when it refuses the pair.
base::Result<trust::TlsCredentials, TransportError> make_tls_credentials(const identity::DeviceIdentity& identity);

// The 32-byte subject key of a DER certificate, or `Protocol` ("sertifika çözümlenemedi: ..." or
// "sertifikadaki anahtar Ed25519 değil").
base::Result<identity::PublicKey, TransportError> ed25519_key_from_certificate(std::span<const std::uint8_t> der);

}  // namespace ryn::identity::trust
