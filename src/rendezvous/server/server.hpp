#pragma once
// The rendezvous server: hosts register their device number, viewers look numbers up, the server
// introduces the two (each learns the other's public address) and, on request, opens a blind UDP
// relay between them. One QUIC endpoint, one control stream per client, frames of at most 1024
// bytes both ways. A host is known by the fingerprint of its client certificate; its device
// number is derived from it, so nobody can register a number that is not theirs.
//
// Fault modes make the server misbehave on purpose for tests of the client's error paths.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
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
    std::size_t lookups_per_minute = 30;  // per connection
    std::chrono::milliseconds unregistered_lifetime{120'000};
    std::chrono::milliseconds handshake_timeout{10'000};
};

struct ServerCounters {
    std::size_t hosts = 0;
    std::size_t connections = 0;
    std::size_t introductions = 0;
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
