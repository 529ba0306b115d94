#pragma once
// TLS configurations of the program's QUIC connections: the viewer to a host, the rendezvous
// client to its server, and the host's server configuration. Each presents the device
// certificate, accepts TLS 1.3 only, and checks the peer only through a pinned verifier. Built
// afresh for every connection attempt (nothing is cached); immutable once built.

#include <chrono>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "identity/access_policy.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "wire/transport_error.hpp"
#include "identity/trust/tls_config.hpp"
#include "identity/trust/verifiers.hpp"

namespace ryn::identity::trust {

inline constexpr const char* kViewerServerName = "ryn";
inline constexpr const char* kRendezvousServerName = "ryn-rv";
inline constexpr const char* kRendezvousAlpn = "ryn-rv/1";

// Transport settings of the viewer's connections to hosts (initial RTT 333 ms unless given).
trust::TransportSettings viewer_transport_settings(std::optional<std::chrono::milliseconds> initial_rtt);
// Transport settings of the rendezvous client.
trust::TransportSettings rendezvous_transport_settings();
// Transport settings every connection the host accepts starts with (before admission).
trust::TransportSettings host_transport_settings();

}  // namespace ryn::identity::trust

namespace ryn::identity::trust {

// The viewer's configuration for one connection attempt to a host. The caller keeps its own
// reference to `verifier` to read `mismatch()` after a refused handshake.
base::Result<trust::ClientConfigPtr, wire::TransportError> build_viewer_client_config(
    const identity::DeviceIdentity& identity, std::shared_ptr<PinnedServerVerifier> verifier,
    std::optional<std::chrono::milliseconds> initial_rtt = std::nullopt);

// A client configuration together with the verifier it checks the server with; after a refused
// handshake the verifier's `mismatch()` tells which key the server presented.
struct PinnedClientConfig {
    trust::ClientConfigPtr config;
    std::shared_ptr<PinnedServerVerifier> verifier;
};

// The rendezvous client's configuration: the server pinned by the SHA-256 fingerprint of its key.
base::Result<PinnedClientConfig, wire::TransportError> build_rendezvous_client_config(
    const identity::DeviceIdentity& identity, const identity::Fingerprint& server_fingerprint);

// The host's server configuration: device certificate, client certificates checked against the
// shared access policy (a change of the lists applies to new handshakes at once), no ALPN, and
// the transport settings of a connection before admission.
base::Result<trust::ServerConfigPtr, wire::TransportError> build_host_server_config(
    const identity::DeviceIdentity& identity, std::shared_ptr<const identity::AccessPolicy> policy);

}  // namespace ryn::identity::trust
