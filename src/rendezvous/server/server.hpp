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
// host and viewer, relays (per host, per viewer key and per viewer address), registrations per
// connection and the local addresses a host may announce. Refusals are counted and summed up in
// the log.
//
// Tests of a client's error paths may hand in a misbehaviour at start (misbehaviour.hpp); the
// product hands in none.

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

#include "base/clock.hpp"
#include "base/result.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "net/quic/endpoint.hpp"
#include "rendezvous/events.hpp"
#include "rendezvous/server/misbehaviour.hpp"
#include "rendezvous/server/relay.hpp"

namespace ryn::rendezvous::server {

// The connections and relays a memory budget holds, from what one of each costs the server (its
// QUIC and TLS state and our buffers; a relay's socket, its session and what the kernel may hold
// queued for it). Seven eighths go to connections, one eighth to relays.
struct Capacity {
    std::size_t connections = 0;
    std::size_t relays = 0;
};
inline constexpr std::size_t kConnectionBytes = 128 * 1024;
inline constexpr std::size_t kRelayBytes = 64 * 1024;
inline constexpr std::size_t kDefaultMemoryBudgetMib = 2048;
constexpr Capacity capacity_for(std::size_t budget_mib) {
    const std::size_t bytes = budget_mib * 1024 * 1024;
    return {bytes / 8 * 7 / kConnectionBytes, bytes / 8 / kRelayBytes};
}

inline RelayOptions relay_options_for(std::size_t budget_mib) {
    RelayOptions r;
    r.max_sessions = capacity_for(budget_mib).relays;
    return r;
}

// Every per-address limit counts an IPv4 address by itself and an IPv6 source per /64; the
// per-network ones count IPv4 per /24 and IPv6 per /48 (source_counts.hpp).
struct ServerOptions {
    SocketAddress listen{asio::ip::make_address("0.0.0.0"), 47625};
    bool relay_enabled = true;
    RelayOptions relay = relay_options_for(kDefaultMemoryBudgetMib);  // bind_ip is taken from `listen`
    std::size_t max_hosts = 100000;
    // Relays of one host that both sides have primed; a grant not yet primed takes no place of
    // the host's, so nobody is refused for another's grant that never comes to anything.
    std::size_t max_relays_per_host = 2;
    std::size_t max_relays_per_viewer = 2;          // per viewer key
    std::size_t max_relays_per_address = 16;        // per viewer address
    std::size_t max_relays_per_network = 64;        // per viewer network
    // A connection through a relay is never quiet for long (its viewer sends a keep-alive every
    // 2 s). When a relay limit is reached, the host's, viewer key's or viewer address's relays
    // quiet for this long belong to connections that have ended, and make room before the
    // request is refused; otherwise a viewer who reconnects would wait out the idle time-out.
    std::chrono::milliseconds relay_reclaim_quiet{6'000};
    std::size_t lookups_per_minute = 30;            // per key
    std::size_t lookups_per_address_per_minute = 600;  // per source address: an office shares one
    // `Incoming` events sent to one host, per viewer key and per viewer address: each viewer
    // has a share of its own that strangers spending theirs cannot take.
    std::size_t introductions_per_minute = 10;
    std::size_t introductions_per_address_per_minute = 30;
    // How long an introduction lets its viewer ask for a relay: the viewer asks once its direct
    // and punched attempts have failed, well within this; a grant, once taken, no longer needs it.
    std::chrono::milliseconds introduction_lifetime{60'000};
    std::size_t max_local_addrs = 8;                // kept of a host's `Register`; the rest is dropped
    std::size_t registrations_per_minute = 10;      // per connection, its first included; past it, it is closed
    // Handshakes in flight from which attempts of addresses not yet proven get a Retry first.
    std::size_t retry_threshold = 64;
    // In flight, in total. When all are taken, an attempt of the network and then the source
    // holding the most places gives way to a new one (the oldest of them, attempts without proof
    // first): a few strangers holding theirs open or renewing them fast cannot keep anybody else
    // out, however slow.
    // Between networks (or sources) holding equally many, a draw settles which gives way.
    std::size_t max_handshakes = 512;
    // In flight. When an address's or network's share is full, an attempt without proof is asked
    // for it (Retry) and never takes a place; a proven one takes the place of one without proof
    // there, else, when its address holds less than its fair part of the network's share, the
    // oldest attempt of the address holding the most, else its own address's oldest.
    std::size_t max_handshakes_per_address = 16;
    std::size_t max_handshakes_per_network = 64;
    std::size_t max_connections = capacity_for(kDefaultMemoryBudgetMib).connections;  // handshakes and connections
    std::size_t max_connections_per_address = 1024;
    std::size_t max_connections_per_network = 4096;
    std::chrono::milliseconds unregistered_lifetime{120'000};
    // An attempt admitted without proof of its address, while few are in flight.
    std::chrono::milliseconds handshake_timeout{10'000};
    // An attempt that proved its address: it has shown it answers, so its handshake takes a few
    // round trips, and one that stalls longer is holding its place on purpose.
    std::chrono::milliseconds validated_handshake_timeout{3'000};
    // At most one summary of refusals per this time: the first refusal is reported at once, those
    // that follow once this time has passed (on a timer of its own) and at shutdown (stop()).
    std::chrono::milliseconds refusal_report_interval{10'000};
    // The server's log lines. Default: the rendezvous log.
    std::function<void(const std::string&)> log;
    // Time for the per-minute limits. Default: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // A number below n, drawn at random: which of equally placed parties gives way. Default: the
    // system's random source; a test gives a seeded one.
    std::function<std::uint32_t(std::uint32_t n)> random_below;
    // Time for the handshake and registration deadlines. Default: the real clock.
    std::shared_ptr<base::TaskClock> task_clock;
    // The device number a client's key registers under. Default: the one the key yields; a test
    // gives two keys one number, as a collision would.
    std::function<std::string(const identity::Fingerprint&)> device_number;
    // Makes the server misbehave on purpose, for tests of a client's error paths. None in the
    // product: every request is answered as it should be.
    std::shared_ptr<Misbehaviour> misbehaviour;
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
    std::uint64_t evicted_handshakes = 0; // stalled attempts closed to make room for a new one
    std::uint64_t evicted_proven_handshakes = 0;  // of those, attempts that had proved their address
    std::uint64_t refused_registrations = 0;  // connections closed for registering too often
    std::uint64_t reclaimed_relays = 0;   // quiet relays closed to make room for a new grant
    std::uint64_t trimmed_registrations = 0;
    std::uint64_t unencodable_answers = 0;
    std::uint64_t memory_returns = 0;     // spare memory handed back after connections ended
    std::chrono::microseconds longest_memory_return{0};  // one hand-back, on its own thread
};

class RendezvousServer : public std::enable_shared_from_this<RendezvousServer> {
public:
    static base::Result<std::shared_ptr<RendezvousServer>, std::string> start(const asio::any_io_executor& executor,
                                                                        const identity::DeviceIdentity& key,
                                                                        ServerOptions options);
    ~RendezvousServer();

    SocketAddress local_address() const;
    const identity::Fingerprint& fingerprint() const noexcept { return fingerprint_; }
    UdpRelay* relay() noexcept { return relay_.get(); }
    ServerCounters counters() const;

    // Lookup answers name this address as the host's public one and no local addresses, as a
    // host behind an address translator would be seen (tests put a filter there).
    void set_reported_host_address(std::optional<SocketAddress> address);

    // As if the process had died and come back on the same port with the same reset key: every
    // client's next packet meets a stateless reset, and every registration is gone.
    base::Status<std::string> restart();
    // Closes every connection with code 6 "sunucu kapaniyor" and stops accepting; the refusals
    // not yet summed up in the log are, now.
    void stop();

    struct Impl;

private:
    RendezvousServer() = default;
    std::shared_ptr<Impl> impl_;
    identity::Fingerprint fingerprint_{};
    std::unique_ptr<UdpRelay> relay_;
};

}  // namespace ryn::rendezvous::server
