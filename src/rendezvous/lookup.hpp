#pragma once
// A viewer's question to the rendezvous server: where is the computer with this device number?
// The number is checked before any network activity; the answer's host key must give the number
// asked for, its public address must be usable, and only up to four local-network addresses are
// handed on. The connection and its endpoint stay open in the result for the connect flow.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rendezvous/connection.hpp"

namespace ryn::rendezvous {

struct LookupResult {
    net::quic::EndpointPtr endpoint;  // the one UDP socket of the server connection and later attempts
    RvSessionPtr session;        // declared after the endpoint: dropped first
    std::uint64_t session_id = 0;
    identity::Fingerprint host_fingerprint{};
    SocketAddress host_addr;
    std::vector<SocketAddress> host_local_addrs;
};

// Progress steps "contacting_server" and "looking_up"; the callee must not wait.
using LookupProgress = std::function<void(std::string_view step)>;

// The nine digits of a typed device number (blanks and hyphens skipped anywhere), or none.
std::optional<std::string> parse_device_number(std::string_view typed);

// Usable as a destination: port not 0, not unspecified, not multicast, not IPv4 broadcast
// (an IPv4-mapped address is judged as IPv4).
bool usable_peer_address(const SocketAddress& a);

// The host's local addresses worth trying: the first four examined, local-network ones kept
// (loopback only when the server itself was reached on loopback), neighbouring repeats dropped.
std::vector<SocketAddress> filter_local_addresses(const std::vector<SocketAddress>& reported,
                                                  const SocketAddress& host_addr, const SocketAddress& server_addr);

asio::awaitable<base::Result<LookupResult, TransportError>> lookup_device(Duration timeout,
                                                                    const identity::DeviceIdentity& identity,
                                                                    const RendezvousConfig& config,
                                                                    std::string_view target,
                                                                    const LookupProgress& progress, Clock& clock);

}  // namespace ryn::rendezvous
