#pragma once
// TLS configurations of the program's QUIC connections: the viewer to a host, the rendezvous
// client to its server, and the host's server configuration. Each presents the device
// certificate, accepts TLS 1.3 only, and checks the peer only through a pinned verifier. Built
// afresh for every connection attempt (nothing is cached); immutable once built.

#include <chrono>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "identity/access_policy.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "quic/tls_config.hpp"
#include "trust/verifiers.hpp"

namespace ryn::trust {

inline constexpr const char* kViewerServerName = "ryn";
inline constexpr const char* kRendezvousServerName = "ryn-rv";
inline constexpr const char* kRendezvousAlpn = "ryn-rv/1";

// Transport settings of the viewer's connections to hosts (initial RTT 333 ms unless given).
quic::TransportSettings viewer_transport_settings(std::optional<std::chrono::milliseconds> initial_rtt);
// Transport settings of the rendezvous client.
quic::TransportSettings rendezvous_transport_settings();
// Transport settings every connection the host accepts starts with (before admission).
quic::TransportSettings host_transport_settings();

}  // namespace ryn::trust
