#pragma once
// What a caller hands the QUIC endpoint to make or accept connections: the TLS identity, the
// program's own certificate check for the peer, and the transport settings in force.
// Configurations are immutable once built and shared by every connection made with them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret_bytes.hpp"

namespace ryn::identity::trust {

// The answer of a certificate check. `refuse` means the application refused the peer (pin
// mismatch, device not allowed); `fail` is any other handshake failure. Either ends the handshake
// with a fatal TLS alert; `text` is for the rejecting side's logs and errors only.
enum class CertVerdict { accept, refuse, fail };

struct CertCheck {
    CertVerdict verdict = CertVerdict::accept;
    std::string text;
};

// Called during the handshake with the peer's end-entity certificate (DER). The TLS layer itself
// restricts signature schemes to Ed25519 and checks the handshake signature with the key in this
// certificate. May be called from the endpoint's thread for several connections at once.
using CertVerifier = std::function<CertCheck(std::span<const std::uint8_t> end_entity_der)>;

struct TlsCredentials {
    std::vector<std::uint8_t> certificate_der;    // self-signed Ed25519 device certificate
    base::SecretBytes private_key_pkcs8_der;  // its Ed25519 key, PKCS#8, wiped wherever a copy goes
};

struct TransportSettings {
    std::chrono::milliseconds max_idle_timeout{30'000};
    std::optional<std::chrono::milliseconds> keep_alive_interval;  // none: no keep-alive
    std::chrono::milliseconds initial_rtt{333};
    std::uint64_t max_streams_bidi = 100;  // streams the peer may open at once
    std::uint64_t max_streams_uni = 100;
    std::uint64_t stream_receive_window = 524'288;
    std::uint64_t connection_receive_window = (std::uint64_t{1} << 62) - 1;
    std::uint64_t send_window = 10'000'000;
};

struct ClientConfig {
    TlsCredentials credentials;
    CertVerifier verify_server;          // the only server check; no certificate authority is trusted
    std::vector<std::string> alpn;       // empty: none offered
    std::string server_name;             // SNI; never checked by any verifier
    TransportSettings transport;
};

struct ServerConfig {
    TlsCredentials credentials;
    CertVerifier verify_client;          // client certificates are always required
    std::vector<std::string> alpn;       // empty: none expected
    TransportSettings transport;
};

using ClientConfigPtr = std::shared_ptr<const ClientConfig>;
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

}  // namespace ryn::identity::trust
