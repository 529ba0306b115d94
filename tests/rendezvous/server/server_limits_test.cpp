// The server's bounds, through the real server on 127.0.0.1: handshakes and connections, the
// application protocol, lookups and introductions, relay grants and their lifetime, and the
// local addresses a host may announce.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "identity/trust/client_config.hpp"
#include "rendezvous/connection.hpp"
#include "rendezvous/punching.hpp"
#include "testing/ahead_clock.hpp"
#include "testing/co_assert.hpp"
#include "testing/eventually.hpp"
#include "testing/net/initial_flood.hpp"
#include "testing/io_thread.hpp"
#include "testing/net/rendezvous_parties.hpp"
#include "testing/net/rendezvous_server.hpp"
#include "testing/run_coro.hpp"

namespace ryn::rendezvous::server {
namespace {

using namespace std::chrono_literals;
using namespace ryn::testing;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

ServerOptions loopback(std::function<void(ServerOptions&)> tune = {}) {
    auto o = ryn::testing::loopback_server_options();
    if (tune) tune(o);
    return o;
}

// ---- handshakes and connections ----

// A flood of valid Initials from a source that never answers: past the threshold every attempt
// gets a Retry, so the server sends back less than it receives and holds no more handshakes.
TEST(RendezvousServerAdmission, InitialsFromUnansweringAddressesGetRetriesPastTheThreshold) {
    LogLines log;
    RendezvousServerThread rv(loopback([&](ServerOptions& o) {
        o.retry_threshold = 4;
        o.max_handshakes_per_address = 1000;
        o.handshake_timeout = 3s;
        o.log = log.sink();
    }));
    const auto initials = ryn::testing::fresh_initials(300, {identity::trust::kRendezvousAlpn});
    const auto figures =
        ryn::testing::flood_initials({kLoopback, 0}, {kLoopback, rv.port()}, initials, 600.0, 1000ms);
    EXPECT_EQ(figures.datagrams_sent, 300u);
    // A loaded machine's server may still be reading the last of them.
    EXPECT_TRUE(ryn::testing::eventually([&] { return rv.server().counters().retries >= 290u; }, 5s))
        << rv.server().counters().retries;
    const auto c = rv.server().counters();
    EXPECT_LE(c.handshakes, 4u);
    EXPECT_LE(figures.ratio(), 1.0) << figures.bytes_received << " bytes back for " << figures.bytes_sent;
    EXPECT_TRUE(log.contains("adres kanıtı istendi"));

    // A real client proves its address and is served all the same.
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto p = co_await join(rv);
            CO_ASSERT_TRUE(p.has_value());
            const RvRequest ping = Ping{};
            co_await request(*p, ping);
            EXPECT_TRUE((co_await next_of<Pong>(*p)).has_value());
        },
        30s);
}

struct HandshakeBoundCase {
    const char* name;
    std::size_t max_per_address;
    std::size_t max_per_network;
};

class RendezvousServerHandshakeBounds : public ::testing::TestWithParam<HandshakeBoundCase> {};

// Attempts that never finish their handshake hold a place until it times out; past the bound
// of their address or network further ones are asked to prove their address, and take no
// place. (Proven ones make room: server_shares_test.cpp.)
TEST_P(RendezvousServerHandshakeBounds, HandshakesInFlightAreBounded) {
    const auto& k = GetParam();
    LogLines log;
    RendezvousServerThread rv(loopback([&](ServerOptions& o) {
        o.retry_threshold = 1000;  // no Retry: the bounds themselves are under test
        o.max_handshakes_per_address = k.max_per_address;
        o.max_handshakes_per_network = k.max_per_network;
        o.handshake_timeout = 20s;
        o.log = log.sink();
    }));
    const std::size_t bound = std::min(k.max_per_network, k.max_per_address);
    const auto initials = ryn::testing::fresh_initials(bound + 5, {identity::trust::kRendezvousAlpn});
    (void)ryn::testing::flood_initials({kLoopback, 0}, {kLoopback, rv.port()}, initials, 200.0, 300ms);
    ASSERT_TRUE(ryn::testing::eventually([&] { return rv.server().counters().retries == 5; }, 5s))
        << rv.server().counters().retries;
    EXPECT_EQ(rv.server().counters().handshakes, bound);
    EXPECT_EQ(rv.server().counters().refused_handshakes, 0u);
    EXPECT_TRUE(log.contains("adres kanıtı istendi"));
}

INSTANTIATE_TEST_SUITE_P(Bounds, RendezvousServerHandshakeBounds,
                         ::testing::Values(HandshakeBoundCase{"per_address", 3, 100}, HandshakeBoundCase{"per_network", 100, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RendezvousServerAdmission, ConnectionsAreBoundedInTotalAndPerAddress) {
    for (const bool per_address : {false, true}) {
        SCOPED_TRACE(per_address ? "per address" : "in total");
        RendezvousServerThread rv(loopback([&](ServerOptions& o) {
            (per_address ? o.max_connections_per_address : o.max_connections) = 2;
        }));
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                auto a = co_await join(rv);
                auto b = co_await join(rv);
                CO_ASSERT_TRUE(a.has_value() && b.has_value());
                auto c = co_await join(rv);
                EXPECT_FALSE(c.has_value());
                EXPECT_EQ(rv.server().counters().refused_connections, 1u);
                // A place frees up when a connection ends.
                b->session.reset();
                EXPECT_TRUE(co_await co_eventually([&] { return rv.server().counters().connections == 1; }));
                auto d = co_await join(rv);
                EXPECT_TRUE(d.has_value());
            },
            60s);
    }
}

// The server speaks one application protocol; a client offering none is refused in the
// handshake like one offering another.
TEST(RendezvousServerAdmission, ClientsWithoutTheApplicationProtocolAreRefused) {
    RendezvousServerThread rv;
    ryn::testing::run_with_limit(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            auto ep = net::quic::Endpoint::bind(io.get_executor(), {kLoopback, 0});
            CO_ASSERT_TRUE(ep.has_value());
            auto client = make_rendezvous_client(identity::DeviceIdentity::generate(), rv.server().fingerprint());
            CO_ASSERT_TRUE(client.has_value());
            for (const std::vector<std::string>& offered : {std::vector<std::string>{}, std::vector<std::string>{"other/1"}}) {
                auto config = std::make_shared<identity::trust::ClientConfig>(*client->config);
                config->alpn = offered;
                auto conn = (*ep)->connect({kLoopback, rv.port()}, config, "ryn-rv");
                CO_ASSERT_TRUE(conn.has_value());
                auto st = co_await (*conn)->established();
                CO_ASSERT_FALSE(st.has_value());
                EXPECT_EQ(st.error().code, 0x100u + 120u) << st.error().describe();  // no_application_protocol
            }
            EXPECT_EQ(rv.server().counters().hosts, 0u);
            EXPECT_EQ(rv.server().counters().connections, 0u);
        },
        30s);
}

// ---- lookups and introductions ----

TEST(RendezvousServerLookups, LookupsAreCountedPerKeyAndPerAddressAcrossConnections) {
    RendezvousServerThread rv(loopback([](ServerOptions& o) { o.lookups_per_minute = 5; }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            // One key on three connections shares one allowance, also from three addresses whose
            // own allowances are never reached.
            const auto key = identity::DeviceIdentity::generate();
            std::vector<Party> same_key;
            for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
                auto p = co_await join(rv, {.id = &key, .from = asio::ip::make_address(from)});
                CO_ASSERT_TRUE(p.has_value());
                same_key.push_back(std::move(*p));
            }
            int answered = 0, limited = 0;
            for (int i = 0; i < 9; ++i) {
                auto e = co_await look_up(same_key[static_cast<std::size_t>(i % 3)], "123456789");
                CO_ASSERT_TRUE(e.has_value());
                (rate_limited(e) ? limited : answered)++;
            }
            EXPECT_EQ(answered, 5);
            EXPECT_EQ(limited, 4);
            EXPECT_EQ(rv.server().counters().refused_lookups, 4u);
        },
        60s);
    RendezvousServerThread rv2(loopback([](ServerOptions& o) { o.lookups_per_address_per_minute = 5; }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            // Fresh keys from one address share that address's allowance.
            int answered = 0;
            for (int i = 0; i < 7; ++i) {
                auto p = co_await join(rv2);
                CO_ASSERT_TRUE(p.has_value());
                auto e = co_await look_up(*p, "123456789");
                CO_ASSERT_TRUE(e.has_value());
                auto* f = std::get_if<LookupFailed>(&*e);
                CO_ASSERT_TRUE(f != nullptr);
                if (f->reason != LookupError::RateLimited) ++answered;
            }
            EXPECT_EQ(answered, 5);
        },
        60s);
}

// A host announcing more local addresses than an answer can carry is trimmed at registration
// (and says so in the log): lookups of its number are answered, never dropped.
TEST(RendezvousServerLookups, EveryLookupOfAHostWithManyAddressesIsAnswered) {
    LogLines log;
    RendezvousServerThread rv(loopback([&](ServerOptions& o) { o.log = log.sink(); }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            // As many IPv6 addresses as one request carries.
            std::vector<SocketAddress> many;
            for (std::uint8_t i = 1;; ++i) {
                auto bytes = asio::ip::make_address_v6("fd00::").to_bytes();
                bytes[15] = i;
                many.emplace_back(asio::ip::address_v6(bytes), 47624);
                if (!encode_rv_request(Register{kRvProtocolVersion, many})) {
                    many.pop_back();
                    break;
                }
            }
            CO_ASSERT_TRUE(many.size() > 8);
            auto host = co_await join(rv);
            CO_ASSERT_TRUE(host.has_value());
            auto reg = co_await register_host(*host, many);
            CO_ASSERT_TRUE(reg.has_value());
            EXPECT_TRUE(log.contains("1 kayıtta fazla yerel adres atıldı"));
            auto viewer = co_await join(rv);
            CO_ASSERT_TRUE(viewer.has_value());
            auto e = co_await look_up(*viewer, reg->device_id);
            CO_ASSERT_TRUE(e.has_value());
            auto* peer = std::get_if<Peer>(&*e);
            CO_ASSERT_TRUE(peer != nullptr);
            EXPECT_EQ(peer->host_local_addrs, std::vector<SocketAddress>(many.begin(), many.begin() + 8));
            EXPECT_EQ(rv.server().counters().trimmed_registrations, 1u);
        },
        60s);
}

// The refusals after a summary are written once its interval has passed, with nothing else
// happening then (they used to wait for the next refusal, however late), and those still unwritten
// when the server stops are written at the stop.
TEST(RendezvousServerLookups, TheRefusalSummaryIsWrittenOnTimeAndAtTheStop) {
    LogLines log;
    auto clock = std::make_shared<AheadTaskClock>();
    RendezvousServerThread rv(loopback([&](ServerOptions& o) {
        o.log = log.sink();
        o.task_clock = clock;
    }));
    const std::string trimmed = " 1 kayıtta fazla yerel adres atıldı";
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            std::vector<SocketAddress> many;
            for (std::uint8_t i = 1; i <= 9; ++i) many.emplace_back(asio::ip::address_v4(asio::ip::address_v4::bytes_type{10, 0, 0, i}), 47624);
            auto trim_one = [&]() -> asio::awaitable<bool> {
                auto host = co_await join(rv);
                if (!host) co_return false;
                co_return (co_await register_host(*host, many)).has_value();
            };
            CO_ASSERT_TRUE(co_await trim_one());
            EXPECT_EQ(log.count(trimmed), 1u);  // the first at once
            CO_ASSERT_TRUE(co_await trim_one());
            EXPECT_EQ(log.count(trimmed), 1u);  // the next within the interval is only counted
            clock->jump(10s);
            // Nothing else happens: the summary comes by itself (the clock is looked at every
            // few milliseconds).
            EXPECT_TRUE(co_await co_eventually([&] { return log.count(trimmed) == 2; }, 5s)) << log.count(trimmed);
            CO_ASSERT_TRUE(co_await trim_one());
            EXPECT_EQ(log.count(trimmed), 2u);
        },
        60s);
    rv.server().stop();  // as at SIGTERM
    EXPECT_EQ(log.count(trimmed), 3u);
}

// ---- relay grants ----

TEST(RendezvousServerRelays, GrantsAreBoundedPerViewerKeyAndPerViewerAddress) {
    for (const bool per_address : {false, true}) {
        SCOPED_TRACE(per_address ? "per address" : "per viewer key");
        RendezvousServerThread rv(loopback([](ServerOptions& o) {
            o.max_relays_per_viewer = 2;
            o.max_relays_per_address = 3;
            o.relay_reclaim_quiet = 1h;  // a slow run must not free places by their quiet
        }));
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                // Hosts of the viewer's own making, each willing to take two relays.
                std::vector<Party> hosts;
                std::vector<std::string> numbers;
                for (int i = 0; i < 4; ++i) {
                    auto h = co_await join(rv);
                    CO_ASSERT_TRUE(h.has_value());
                    auto reg = co_await register_host(*h);
                    CO_ASSERT_TRUE(reg.has_value());
                    numbers.push_back(reg->device_id);
                    hosts.push_back(std::move(*h));
                }
                const auto key = identity::DeviceIdentity::generate();
                std::vector<Party> viewers;
                int granted = 0;
                for (std::size_t i = 0; i < 4; ++i) {
                    // Per key: one key throughout. Per address: a fresh key each time.
                    const auto fresh = identity::DeviceIdentity::generate();
                    auto v = co_await join(rv, {.id = per_address ? &fresh : &key, .from = {}});
                    CO_ASSERT_TRUE(v.has_value());
                    auto r = co_await relay_between(hosts[i], numbers[i], *v);
                    if (std::holds_alternative<Granted>(r)) {
                        ++granted;
                    } else {
                        CO_ASSERT_TRUE(std::holds_alternative<RelayError>(r));
                        EXPECT_EQ(std::get<RelayError>(r), RelayError::Full);
                    }
                    viewers.push_back(std::move(*v));
                }
                EXPECT_EQ(granted, per_address ? 3 : 2);
                EXPECT_EQ(rv.server().relay()->active(), static_cast<std::size_t>(granted));
                EXPECT_GE(rv.server().counters().refused_relays, 1u);
            },
            90s);
    }
}

TEST(RendezvousServerRelays, AViewerReconnectingPastItsLimitTakesTheQuietRelaysPlacesNotTheLiveOnes) {
    // The relay's clock runs ahead on demand, so quiet time passes without waiting.
    auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
    RendezvousServerThread rv(loopback([ahead](ServerOptions& o) {
        o.max_relays_per_host = 8;
        o.max_relays_per_viewer = 2;
        o.relay.prime_timeout = 1h;  // the grant left unprimed is the quiet one under test
        o.relay.clock = [ahead] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load()); };
    }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto pair = co_await host_and_viewer(rv);
            CO_ASSERT_TRUE(pair.has_value());
            auto& [host, viewer, number] = *pair;
            auto live = co_await relay_between(host, number, viewer);
            auto ended = co_await relay_between(host, number, viewer);
            CO_ASSERT_TRUE(std::holds_alternative<Granted>(live) && std::holds_alternative<Granted>(ended));
            // Both places are taken and neither has been quiet long: the limit holds.
            auto refused = co_await relay_between(host, number, viewer);
            CO_ASSERT_TRUE(std::holds_alternative<RelayError>(refused));
            EXPECT_EQ(std::get<RelayError>(refused), RelayError::Full);

            // Seven seconds on, one connection still runs through its relay; the other ended.
            ahead->store(7'000);
            const auto g = std::get<Granted>(live);
            UdpLeg h, v;
            CO_ASSERT_TRUE(co_await prime_both(rv, g, h, v));
            const std::vector<std::uint8_t> ping = {7, 7};
            v.send(g.viewer.relay_port, ping);
            EXPECT_EQ(h.receive(), ping);

            auto again = co_await relay_between(host, number, viewer);
            EXPECT_TRUE(std::holds_alternative<Granted>(again));
            EXPECT_EQ(rv.server().counters().reclaimed_relays, 1u);
            EXPECT_EQ(rv.server().relay()->active(), 2u);
            // The live connection's relay still carries it.
            h.send(g.host.relay_port, ping);
            EXPECT_EQ(v.receive(), ping);
        },
        60s);
}

// A server whose relays end only with a party's control connection: neither an unprimed grant's
// time-out nor a quiet relay's ends one while a test waits for that.
ServerOptions relays_without_time_outs() {
    auto o = loopback_server_options();
    o.relay.prime_timeout = 1h;
    o.relay.idle_timeout = 1h;
    return o;
}

TEST(RendezvousServerRelays, ARelayEndsWithItsHostsControlConnection) {
    RendezvousServerThread rv(relays_without_time_outs());
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto relayed = co_await relayed_pair(rv);
            CO_ASSERT_TRUE(relayed.has_value());
            auto& [host, viewer, number] = relayed->parties;
            const auto g = relayed->grants;
            // The connection runs through the relay (both ways), then the host goes offline.
            UdpLeg h, v;
            CO_ASSERT_TRUE(co_await prime_both(rv, g, h, v));
            const std::vector<std::uint8_t> hello = {1, 2, 3};
            v.send(g.viewer.relay_port, hello);
            EXPECT_EQ(h.receive(), hello);
            h.send(g.host.relay_port, hello);
            EXPECT_EQ(v.receive(), hello);
            // The viewer hangs up after reaching the host: the relay stays for the connection.
            viewer.session.reset();
            co_await sleep_for(300ms);
            EXPECT_EQ(rv.server().relay()->active(), 1u);
            host.session.reset();
            EXPECT_TRUE(co_await co_eventually([&] { return rv.server().relay()->active() == 0; }));
            EXPECT_EQ(rv.server().counters().relays, 0u);
        },
        60s);
}

TEST(RendezvousServerRelays, ARelayNobodyConnectedThroughEndsWithTheViewersControlConnection) {
    RendezvousServerThread rv(relays_without_time_outs());
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto relayed = co_await relayed_pair(rv);
            CO_ASSERT_TRUE(relayed.has_value());
            auto& [host, viewer, number] = relayed->parties;
            EXPECT_EQ(rv.server().relay()->active(), 1u);
            viewer.session.reset();
            EXPECT_TRUE(co_await co_eventually([&] { return rv.server().relay()->active() == 0; }));
            // The host's share of relays is free again.
            auto again = co_await join(rv);
            CO_ASSERT_TRUE(again.has_value());
            for (int i = 0; i < 2; ++i) {
                auto more = co_await relay_between(host, number, *again);
                EXPECT_TRUE(std::holds_alternative<Granted>(more));
            }
        },
        60s);
}

// A relay never forwards more than a session's datagram.
TEST(RendezvousServerRelays, DatagramsLargerThanASessionsAreDropped) {
    RendezvousServerThread rv;
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto relayed = co_await relayed_pair(rv);
            CO_ASSERT_TRUE(relayed.has_value());
            const auto g = relayed->grants;
            UdpLeg h, v;
            CO_ASSERT_TRUE(co_await prime_both(rv, g, h, v));
            // Larger than any datagram of a session: dropped; a session-sized one passes.
            const std::vector<std::uint8_t> big(1453, 0x42), fits(1452, 0x43);
            v.send(g.viewer.relay_port, big);
            v.send(g.viewer.relay_port, fits);
            EXPECT_EQ(h.receive(), fits);
            EXPECT_EQ(rv.server().relay()->stats().oversize, 1u);
        },
        60s);
}

}  // namespace
}  // namespace ryn::rendezvous::server
