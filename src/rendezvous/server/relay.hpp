#pragma once
// The blind UDP relay. Each granted session gets a UDP socket of its own (its port goes out in
// the grant) and one 16-byte token per side. A side's leg is learnt from its priming datagram
// ("RYNR" + its token) and re-learnt from a later one; everything else from a known leg goes to
// the other leg unread, from the session's socket, so each side only ever sees the relay's
// address. A token only counts from the IP address its side's control connection came from, so
// a datagram with a forged source cannot point a leg at somebody else; the port may differ (an
// address translator may give the relay's port a mapping of its own). Datagrams larger than a
// session ever sends are dropped. A session whose legs send nothing for the idle time is closed,
// and so is one that its two sides have not primed soon after the grant; datagrams from anywhere
// else do not keep it open.
//
// One thread forwards for every session (epoll, batches of datagrams per system call; datagrams
// that the kernel hands over joined go out joined, each of them whole).

#include <asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/result.hpp"
#include "rendezvous/events.hpp"

namespace ryn::rendezvous::server {

struct RelayOptions {
    asio::ip::address bind_ip = asio::ip::make_address("0.0.0.0");
    std::size_t max_sessions = 64;
    std::chrono::milliseconds idle_timeout{30'000};
    // A session whose two sides have not both primed it this long after the grant is closed:
    // both sides prime at once when they take the grant, so it will not come to anything.
    std::chrono::milliseconds prime_timeout{5'000};
    // First and last port of the relay sockets; 0 and 0: any free port.
    std::uint16_t first_port = 0;
    std::uint16_t last_port = 0;
    // The largest datagram a session sends (its endpoints' largest UDP payload).
    std::size_t max_datagram = 1452;
    // Time for the idle rule. Default: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

struct RelayOpened {
    std::uint64_t relay_id = 0;
    std::uint16_t port = 0;
    RelayToken host_token{};
    RelayToken viewer_token{};
};

struct RelayStats {
    std::uint64_t datagrams = 0;  // forwarded
    std::uint64_t bytes = 0;
    std::uint64_t primes = 0;     // priming datagrams taken
    std::uint64_t dropped = 0;    // from unknown sources, or with the other leg not yet known
    std::uint64_t refused_primes = 0;  // a side's token from an address that is not that side's
    std::uint64_t oversize = 0;        // larger than a session's datagrams, dropped
};

class UdpRelay {
public:
    explicit UdpRelay(RelayOptions options);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // A new relay session, or `Full` when max_sessions run or no port could be bound. A side
    // given an IP address has its token taken only from that address (IPv4-mapped IPv6
    // addresses count as IPv4); a side without one takes it from anywhere.
    base::Result<RelayOpened, RelayError> open(std::optional<asio::ip::address> host_ip = std::nullopt,
                                         std::optional<asio::ip::address> viewer_ip = std::nullopt);
    void close(std::uint64_t relay_id);
    std::size_t active() const;
    // How long since either leg last sent a datagram (or since the grant, before any did);
    // nothing for a closed or unknown session.
    std::optional<std::chrono::steady_clock::duration> quiet_for(std::uint64_t relay_id) const;
    // True once the session forwarded datagrams both ways (a connection runs through it).
    bool carried_both_ways(std::uint64_t relay_id) const;
    // True once both sides' legs are known.
    bool primed(std::uint64_t relay_id) const;
    RelayStats stats() const;

    // Called on the relay thread when a session closes by itself (idle, or never primed).
    void on_closed(std::function<void(std::uint64_t relay_id)> callback);
    // Called on the relay thread with every datagram it forwards (tests look at what passes).
    void set_tap(std::function<void(std::span<const std::uint8_t>)> tap);

private:
    struct Session;
    void run();
    void forward(Session& s);

    RelayOptions options_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    std::uint64_t next_id_ = 1;
    std::function<void(std::uint64_t)> on_closed_;
    std::function<void(std::span<const std::uint8_t>)> tap_;
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::time_point now() const;

    std::atomic<std::uint64_t> datagrams_{0}, bytes_{0}, primes_{0}, dropped_{0}, refused_primes_{0}, oversize_{0};
    std::atomic<bool> gso_{true};  // joined datagrams go out joined (false once the kernel refused)
    std::thread thread_;
};

}  // namespace ryn::rendezvous::server
