#pragma once
// Fresh self-signed Ed25519 certificates (random key each call), for tests, benchmarks and tools.
// The product's device certificate is the identity module's deterministic one.

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "identity/trust/tls_config.hpp"

namespace ryn::net::quic {

struct SelfSigned {
    identity::trust::TlsCredentials credentials;
    std::array<std::uint8_t, 32> public_key{};  // raw Ed25519 public key
};

base::Result<SelfSigned, std::string> make_self_signed_ed25519(std::string_view common_name);

// The raw Ed25519 public key of a DER certificate; fails for any other key type.
base::Result<std::array<std::uint8_t, 32>, std::string> ed25519_public_key_of(std::span<const std::uint8_t> certificate_der);

}  // namespace ryn::net::quic
