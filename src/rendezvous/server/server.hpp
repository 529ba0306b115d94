#pragma once
// The rendezvous server: hosts register their device number, viewers look numbers up, the server
// introduces the two (each learns the other's public address) and, on request, opens a blind UDP
// relay between them. One QUIC endpoint, one control stream per client, frames of at most 1024
// bytes both ways. A host is known by the fingerprint of its client certificate; its device
// number is derived from it, so nobody can register a number that is not theirs.
//
// It stands on the open internet, so every resource a stranger can make it spend is bounded:
// handshakes in flight (in total and per address; past a threshold, attempts from addresses not
// yet proven get a stateless Retry, which costs no state and sends back less than it received),
// connections (in total and per address), lookups (per key and per address), introductions per
// host, relays (per host, per viewer key and per viewer address) and the local addresses a host
// may announce. Refusals are counted and summed up in the log.
//
// Fault modes make the server misbehave on purpose for tests of the client's error paths.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "net/quic/endpoint.hpp"
#include "rendezvous/events.hpp"
#include "rendezvous/server/relay.hpp"

namespace ryn::rendezvous::server {

enum class Fault {
    None,
    OversizeFrame,     // the first answer is a frame announcing 2000 bytes
    BadCbor,           // an undecodable frame before the first answer
    WrongFirstAnswer,  // the first request is answered with Pong
    Silence,           // no request is ever answered
    CloseWithCode,     // the first request closes the connection with the given code
    ForgedPeer,        // lookup answers carry a host key that does not give the number asked for
};

struct ServerOptions {
    SocketAddress listen{asio::ip::make_address("0.0.0.0"), 47625};
    bool relay_enabled = true;
    RelayOptions relay;  // bind_ip is taken from `listen`
    std::size_t max_hosts = 100000;
    std::size_t max_relays_per_host = 2;
    std::size_t max_relays_per_viewer = 2;          // per viewer key
    std::size_t max_relays_per_address = 4;         // per viewer IP address
    // A connection through a relay is never quiet for long (its viewer sends a keep-alive every
    // 2 s). When a relay limit is reached, the host's, viewer key's or viewer address's relays
    // quiet for this long belong to connections that have ended, and make room before the
    // request is refused; otherwise a viewer who reconnects would wait out the idle time-out.
    std::chrono::milliseconds relay_reclaim_quiet{6'000};
    std::size_t lookups_per_minute = 30;            // per key, and again per source address
    std::size_t introductions_per_minute = 60;      // `Incoming` events sent to one host
    std::size_t max_local_addrs = 8;                // kept of a host's `Register`; the rest is dropped
    // Handshakes in flight from which attempts of addresses not yet proven get a Retry first.
    std::size_t retry_threshold = 64;
    std::size_t max_handshakes = 512;               // in flight, in total
    std::size_t max_handshakes_per_address = 16;    // in flight, per source IP address
    std::size_t max_connections = 100000;           // handshakes and connections, in total
    std::size_t max_connections_per_address = 64;   // handshakes and connections, per source IP address
    std::chrono::milliseconds unregistered_lifetime{120'000};
    std::chrono::milliseconds handshake_timeout{10'000};
    // At most one summary of refusals per this time (the first refusal is reported at once).
    std::chrono::milliseconds refusal_report_interval{10'000};
    // The server's log lines. Default: the rendezvous log.
    std::function<void(const std::string&)> log;
};

struct ServerCounters {
    std::size_t hosts = 0;
    std::size_t connections = 0;
    std::size_t introductions = 0;
    std::size_t handshakes = 0;           // in flight now
    std::size_t relays = 0;               // granted and open now
    // Since the start:
    std::uint64_t retries = 0;            // attempts asked to prove their address
    std::uint64_t refused_handshakes = 0; // too many handshakes in flight (in total or per address)
    std::uint64_t refused_connections = 0;
    std::uint64_t refused_lookups = 0;    // over a lookup or introduction limit
    std::uint64_t refused_relays = 0;     // over a relay limit
    std::uint64_t reclaimed_relays = 0;   // quiet relays closed to make room for a new grant
    std::uint64_t trimmed_registrations = 0;
    std::uint64_t unencodable_answers = 0;
};

class RendezvousServer : public std::enable_shared_from_this<RendezvousServer> {
public:
    static Result<std::shared_ptr<RendezvousServer>, std::string> start(const asio::any_io_executor& executor,
                                                                        const identity::DeviceIdentity& key,
                                                                        ServerOptions options);
    ~RendezvousServer();

    SocketAddress local_address() const;
    const identity::Fingerprint& fingerprint() const noexcept { return fingerprint_; }
    UdpRelay* relay() noexcept { return relay_.get(); }
    ServerCounters counters() const;

    void set_fault(Fault fault, std::uint64_t close_code = 0);
    // Lookup answers name this address as the host's public one and no local addresses, as a
    // host behind an address translator would be seen (tests put a filter there).
    void set_reported_host_address(std::optional<SocketAddress> address);

    // As if the process had died and come back on the same port with the same reset key: every
    // client's next packet meets a stateless reset, and every registration is gone.
    Status<std::string> restart();
    // Closes every connection with code 6 "sunucu kapaniyor" and stops accepting.
    void stop();

    struct Impl;

private:
    RendezvousServer() = default;
    std::shared_ptr<Impl> impl_;
    identity::Fingerprint fingerprint_{};
    std::unique_ptr<UdpRelay> relay_;
};

}  // namespace ryn::rendezvous::server
