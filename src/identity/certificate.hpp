#pragma once
// The self-signed Ed25519 device certificate, written by our own DER writer so that the same key
// always yields the same bytes, and the reading of a peer's key out of its certificate.
//
// Certificate fields: version 3; serial = first 20 fingerprint bytes with the top bit cleared,
// shortest INTEGER; Ed25519 signature algorithm; issuer = subject = one commonName (UTF8String)
// holding the nine-digit device number; notBefore 2025-01-01 00:00:00Z (UTCTime), notAfter
// 2099-01-01 00:00:00Z (GeneralizedTime); Ed25519 key; no extensions.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "identity/device_identity.hpp"

namespace ryn::identity {

struct DeviceCertificate {
    std::vector<std::vector<std::uint8_t>> chain;  // exactly one DER certificate
    // The device key as PKCS#8 for the TLS layer: the RFC 8410 form without the public key,
    // because GnuTLS 3.7 cannot load the v1 form that the key file keeps.
    SecretBytes private_key_pkcs8;
};

// Errors carry the whole message: "anahtar içe aktarılamadı: {}" or "sertifika üretilemedi: {}".
base::Result<DeviceCertificate, std::string> build_device_certificate(const DeviceIdentity& identity);

// The 32-byte subject public key of a DER certificate. Only the key's length is examined (the
// handshake signature check rejects a 32-byte key that is not Ed25519). Errors carry the message:
// "sertifika çözümlenemedi: {parser text}" or "sertifikadaki anahtar Ed25519 değil".
base::Result<PublicKey, std::string> read_certificate_key(std::span<const std::uint8_t> der);

inline constexpr std::string_view kKeyNotEd25519 = "sertifikadaki anahtar Ed25519 değil";

// Parts of the certificate writer, exposed so tests can build certificates with other keys.
std::vector<std::uint8_t> certificate_tbs(std::span<const std::uint8_t> serial_magnitude,
                                          std::string_view common_name,
                                          std::span<const std::uint8_t> spki_der);
std::vector<std::uint8_t> ed25519_spki(std::span<const std::uint8_t> key_bits);
std::vector<std::uint8_t> assemble_certificate(std::span<const std::uint8_t> tbs,
                                               std::span<const std::uint8_t> signature);

}  // namespace ryn::identity
