#pragma once
// Clients of a rendezvous server of the test's own (testing/net/rendezvous_server.hpp), each on an
// endpoint of its own, and the requests a test makes through them: join, register, look up,
// ask for a relay. For tests of the server's limits.

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <unistd.h>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/host_port.hpp"
#include "identity/trust/client_config.hpp"
#include "rendezvous/connection.hpp"
#include "rendezvous/punching.hpp"
#include "rendezvous/registration.hpp"
#include "testing/eventually.hpp"
#include "testing/net/rendezvous_server.hpp"

namespace ryn::testing {

using namespace std::chrono_literals;

// The server's log lines, as a test reads them.
struct LogLines {
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
        };
    }
    std::size_t count(const std::string& part) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    bool contains(const std::string& part) { return count(part) > 0; }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// One client of the server on an endpoint of its own.
struct Party {
    identity::DeviceIdentity id = identity::DeviceIdentity::generate();
    net::quic::EndpointPtr endpoint;
    rendezvous::RvSessionPtr session;
};

struct JoinAs {
    const identity::DeviceIdentity* id = nullptr;  // the party's key (default: a fresh one)
    std::optional<asio::ip::address> from;         // its address (default: the server's family's loopback)
    std::optional<asio::ip::udp::endpoint> via = std::nullopt;  // a path of the test's to the server (default: direct)
};

// Waits for the server as long as a host's registration does: a far party on a busy machine needs
// most of that, and a shorter wait would fail what the program itself would have let succeed.
inline asio::awaitable<base::Result<Party, wire::TransportError>> join(RendezvousServerThread& rv, JoinAs as = {}) {
    Party p;
    if (as.id != nullptr) p.id = *as.id;
    auto config = rv.config();
    if (as.via) config.server = base::host_port_text(*as.via);
    const auto server_ip = rv.server().local_address().address();
    const auto from = as.from ? *as.from : asio::ip::make_address(server_ip.is_v6() ? "::1" : "127.0.0.1");
    const auto ex = co_await asio::this_coro::executor;
    auto ep = net::quic::Endpoint::bind(ex, {from, 0});
    EXPECT_TRUE(ep.has_value()) << from;
    if (!ep) co_return base::Err{wire::TransportError::bind("bind")};
    p.endpoint = *ep;
    auto client = rendezvous::make_rendezvous_client(p.id, config.fingerprint);
    EXPECT_TRUE(client.has_value());
    auto clock = base::real_task_clock();
    auto s = co_await rendezvous::connect_rendezvous(rendezvous::kRegistrationConnectTimeout, p.endpoint, *client, config, *clock);
    if (!s) co_return base::Err{std::move(s).error()};
    p.session = std::move(*s);
    co_return p;
}

// The next event of type T, skipping others; nothing when none comes within `timeout`.
template <class T>
inline asio::awaitable<std::optional<T>> next_of(Party& p, rendezvous::Duration timeout = 5s) {
    auto clock = base::real_task_clock();
    const auto end = clock->now() + timeout;
    for (;;) {
        const auto now = clock->now();
        if (now >= end) co_return std::nullopt;
        auto e = co_await rendezvous::next_rv_event(*p.session, std::chrono::duration_cast<rendezvous::Duration>(end - now), *clock);
        if (!e) co_return std::nullopt;
        if (auto* t = std::get_if<T>(&*e)) co_return *t;
    }
}

inline asio::awaitable<void> request(Party& p, const rendezvous::RvRequest& r) {
    auto sent = co_await rendezvous::send_rv_request(*p.session, r);
    EXPECT_TRUE(sent.has_value());
}

inline asio::awaitable<std::optional<rendezvous::Registered>> register_host(Party& host, std::vector<rendezvous::SocketAddress> local = {}) {
    const rendezvous::RvRequest r = rendezvous::Register{rendezvous::kRvProtocolVersion, std::move(local)};
    co_await request(host, r);
    co_return co_await next_of<rendezvous::Registered>(host);
}

// The answer to one lookup: a Peer or a LookupFailed.
inline asio::awaitable<std::optional<rendezvous::RvEvent>> look_up(Party& viewer, const std::string& number) {
    const rendezvous::RvRequest r = rendezvous::Lookup{rendezvous::kRvProtocolVersion, number};
    co_await request(viewer, r);
    auto clock = base::real_task_clock();
    for (;;) {
        auto e = co_await rendezvous::next_rv_event(*viewer.session, 5s, *clock);
        if (!e) co_return std::nullopt;
        if (std::holds_alternative<rendezvous::Peer>(*e) || std::holds_alternative<rendezvous::LookupFailed>(*e)) co_return *e;
    }
}

inline bool rate_limited(const std::optional<rendezvous::RvEvent>& e) {
    auto* f = e ? std::get_if<rendezvous::LookupFailed>(&*e) : nullptr;
    return f != nullptr && f->reason == rendezvous::LookupError::RateLimited;
}

using ryn::testing::co_eventually;
using ryn::testing::sleep_for;

struct Granted {
    rendezvous::RelayGrant host;
    rendezvous::RelayGrant viewer;
};

// Asks for a relay for the introduction `session_id`: both grants (the host's when `host` is
// given), or the refusal; nothing when no answer comes.
inline asio::awaitable<std::variant<Granted, rendezvous::RelayError, std::monostate>> ask_relay(Party& viewer, std::uint64_t session_id,
                                                                                   Party* host) {
    const rendezvous::RvRequest relay = rendezvous::RelayRequest{session_id};
    co_await request(viewer, relay);
    auto clock = base::real_task_clock();
    for (;;) {
        auto ev = co_await rendezvous::next_rv_event(*viewer.session, 5s, *clock);
        if (!ev) co_return std::monostate{};
        if (auto* refused = std::get_if<rendezvous::RelayUnavailable>(&*ev)) co_return refused->reason;
        if (auto* g = std::get_if<rendezvous::RelayGrant>(&*ev)) {
            if (host == nullptr) co_return Granted{{}, *g};
            auto h = co_await next_of<rendezvous::RelayGrant>(*host);
            if (!h) co_return std::monostate{};
            co_return Granted{*h, *g};
        }
    }
}

// Looks `number` up from `viewer` and asks for a relay: both grants, or the refusal.
inline asio::awaitable<std::variant<Granted, rendezvous::RelayError, std::monostate>> relay_between(Party& host, const std::string& number,
                                                                                       Party& viewer) {
    auto e = co_await look_up(viewer, number);
    auto* peer = e ? std::get_if<rendezvous::Peer>(&*e) : nullptr;
    if (peer == nullptr) co_return std::monostate{};
    co_return co_await ask_relay(viewer, peer->session_id, &host);
}

// A plain UDP socket as a relay leg, on the party's address.
struct UdpLeg {
    explicit UdpLeg(const char* ip = "127.0.0.1") : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const asio::ip::udp::endpoint at(asio::ip::make_address(ip), 0);
        (void)::bind(fd, at.data(), static_cast<socklen_t>(at.size()));
        timeval tv{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpLeg() { ::close(fd); }
    UdpLeg(const UdpLeg&) = delete;
    UdpLeg& operator=(const UdpLeg&) = delete;
    asio::ip::udp::endpoint address() const {
        asio::ip::udp::endpoint e;
        socklen_t len = static_cast<socklen_t>(e.capacity());
        ::getsockname(fd, e.data(), &len);
        return e;
    }
    void send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) const {
        (void)::sendto(fd, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    }
    // To a relay port on 127.0.0.1.
    void send(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
        send(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), bytes);
    }
    std::optional<std::vector<std::uint8_t>> receive() const {
        std::vector<std::uint8_t> buf(65536);
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    int fd;
};

// A registered host and a viewer, each with its control connection to `rv`.
struct HostAndViewer {
    Party host;
    Party viewer;
    std::string number;  // the host's device number
};

inline asio::awaitable<std::optional<HostAndViewer>> host_and_viewer(RendezvousServerThread& rv) {
    auto host = co_await join(rv);
    auto viewer = co_await join(rv);
    if (!host || !viewer) co_return std::nullopt;
    auto reg = co_await register_host(*host);
    if (!reg) co_return std::nullopt;
    co_return HostAndViewer{std::move(*host), std::move(*viewer), reg->device_id};
}

// A registered host and a viewer with a relay granted between them through `rv`.
struct RelayedPair {
    HostAndViewer parties;
    Granted grants;
};

inline asio::awaitable<std::optional<RelayedPair>> relayed_pair(RendezvousServerThread& rv) {
    auto pair = co_await host_and_viewer(rv);
    if (!pair) co_return std::nullopt;
    auto relayed = co_await relay_between(pair->host, pair->number, pair->viewer);
    auto* grants = std::get_if<Granted>(&relayed);
    if (grants == nullptr) co_return std::nullopt;
    co_return RelayedPair{std::move(*pair), *grants};
}

// Both sides' legs learnt by the relay from their priming datagrams; false when it has not taken
// `primes` of them in all.
inline asio::awaitable<bool> prime_both(RendezvousServerThread& rv, const Granted& g, const UdpLeg& h, const UdpLeg& v,
                                 std::uint64_t primes = 2) {
    h.send(g.host.relay_port, rendezvous::relay_datagram(g.host.token));
    v.send(g.viewer.relay_port, rendezvous::relay_datagram(g.viewer.token));
    co_return co_await co_eventually([&] { return rv.server().relay()->stats().primes == primes; });
}

}  // namespace ryn::testing
