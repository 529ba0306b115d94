// The server's limits under attacks that once drained a shared pool: each runs against the real
// server and a legitimate host and viewer are served all the same. Addresses other than
// 127.0.0.1 live in a private network of the test's own.

#include <gtest/gtest.h>

#include <atomic>

#include "rendezvous/server/source_counts.hpp"
#include "testing/ahead_clock.hpp"
#include "testing/co_assert.hpp"
#include "testing/eventually.hpp"
#include "testing/net/initial_flood.hpp"
#include "testing/io_thread.hpp"
#include "testing/net/private_network.hpp"
#include "testing/net/rendezvous_parties.hpp"
#include "testing/net/retry_only_path.hpp"
#include "testing/run_coro.hpp"

namespace ryn::rendezvous::server {
namespace {

using namespace ryn::testing;
using asio::ip::make_address;

ServerOptions options_on(const char* listen, std::function<void(ServerOptions&)> tune) {
    auto o = loopback_server_options();
    o.listen = SocketAddress(make_address(listen), 0);
    tune(o);
    return o;
}

// Time for the per-minute limits (and the relay's), moved on by the test.
struct Ahead {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    std::function<std::chrono::steady_clock::time_point()> clock() const {
        return [ms = ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms->load()); };
    }
    void add(std::chrono::milliseconds d) const { *ms += d.count(); }
};

bool is_peer(const std::optional<RvEvent>& e) { return e && std::holds_alternative<Peer>(*e); }

// A registered host and a viewer that finds it, both from `from` (default 127.0.0.1).
asio::awaitable<void> expect_found_from(RendezvousServerThread& rv, const char* host_from = "127.0.0.1",
                                        const char* viewer_from = "127.0.0.1") {
    auto host = co_await join(rv, {.from = make_address(host_from)});
    CO_ASSERT_TRUE(host.has_value());
    auto reg = co_await register_host(*host);
    CO_ASSERT_TRUE(reg.has_value());
    auto viewer = co_await join(rv, {.from = make_address(viewer_from)});
    CO_ASSERT_TRUE(viewer.has_value());
    EXPECT_TRUE(is_peer(co_await look_up(*viewer, reg->device_id)));
}

// ---- who an address stands for ----

TEST(RendezvousServerSources, IPv6CountsPerSlash64AndIPv4PerAddress) {
    struct Case {
        const char* address;
        const char* source;
        const char* network;
    };
    for (const auto& c : {Case{"203.0.113.7", "203.0.113.7", "203.0.113.0"},
                          Case{"::ffff:203.0.113.7", "203.0.113.7", "203.0.113.0"},
                          Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::", "2001:db8:1::"},
                          Case{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::", "2001:db8:1::"},
                          Case{"2001:db8:1:3::1", "2001:db8:1:3::", "2001:db8:1::"}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(source_of(make_address(c.address)), make_address(c.source));
        EXPECT_EQ(network_of(make_address(c.address)), make_address(c.network));
    }
    SourceCounts counts(2, 3);
    counts.add(make_address("2001:db8:1:2::1"));
    counts.add(make_address("2001:db8:1:2::2"));
    EXPECT_TRUE(counts.full(make_address("2001:db8:1:2::99")));   // the /64's two
    EXPECT_FALSE(counts.full(make_address("2001:db8:1:3::1")));   // another /64 of the /48
    counts.add(make_address("2001:db8:1:3::1"));
    EXPECT_TRUE(counts.full(make_address("2001:db8:1:4::1")));    // the /48's three
    counts.remove(make_address("2001:db8:1:2::7"));
    EXPECT_FALSE(counts.full(make_address("2001:db8:1:4::1")));
    EXPECT_EQ(counts.sources(), 2u);
}

// ---- handshakes held open ----

// Attempts that stall in their handshake fill every place; one of the party holding the most
// gives way to each new attempt, so a real host and viewer still get through.
TEST(RendezvousServerFairness, StalledHandshakesGiveWayToRealClients) {
    LogLines log;
    RendezvousServerThread rv(options_on("127.0.0.1", [&](ServerOptions& o) {
        o.retry_threshold = 1000;  // every attempt admitted at once: the places themselves are under test
        o.max_handshakes = 8;
        o.max_handshakes_per_address = 1000;
        o.max_handshakes_per_network = 1000;
        o.handshake_timeout = 1h;  // they would hold their places for good
        o.log = log.sink();
    }));
    const auto initials = ryn::testing::fresh_initials(40, {identity::trust::kRendezvousAlpn});
    (void)ryn::testing::flood_initials({make_address("127.0.0.1"), 0}, {make_address("127.0.0.1"), rv.port()}, initials,
                                    400.0, 300ms);
    ASSERT_TRUE(ryn::testing::eventually([&] { return rv.server().counters().evicted_handshakes == 32; }, 10s))
        << rv.server().counters().evicted_handshakes;
    EXPECT_EQ(rv.server().counters().handshakes, 8u);
    EXPECT_EQ(rv.server().counters().refused_handshakes, 0u);
    ryn::testing::run_with_limit([&](asio::io_context&) -> asio::awaitable<void> { co_await expect_found_from(rv); }, 60s);
    EXPECT_GE(rv.server().counters().evicted_handshakes, 33u);
    EXPECT_TRUE(log.contains("takılan el sıkışma yer açmak için kapatıldı"));
}

// An attempt that proved its address has a few round trips for its handshake, not the time an
// unproven one gets; then its place is free.
TEST(RendezvousServerFairness, AProvenAttemptThatGoesSilentHoldsItsPlaceBriefly) {
    auto clock = std::make_shared<ryn::testing::AheadTaskClock>();
    RendezvousServerThread rv(options_on("127.0.0.1", [&](ServerOptions& o) {
        o.retry_threshold = 0;  // every attempt proves its address first
        o.handshake_timeout = 1h;
        o.validated_handshake_timeout = 3s;
        o.task_clock = clock;
    }));
    ryn::testing::RetryOnlyPath path({make_address("127.0.0.1"), rv.port()});
    ryn::testing::run_with_limit(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            auto ep = net::quic::Endpoint::bind(io.get_executor(), {make_address("127.0.0.1"), 0});
            CO_ASSERT_TRUE(ep.has_value());
            auto client = make_rendezvous_client(identity::DeviceIdentity::generate(), rv.server().fingerprint());
            CO_ASSERT_TRUE(client.has_value());
            auto silent = (*ep)->connect(path.address(), client->config, "ryn-rv");
            CO_ASSERT_TRUE(silent.has_value());
            EXPECT_TRUE(co_await co_eventually([&] { return rv.server().counters().handshakes == 1; }));
            EXPECT_EQ(rv.server().counters().retries, 1u);
            clock->jump(2s);
            co_await sleep_for(200ms);
            EXPECT_EQ(rv.server().counters().handshakes, 1u);
            clock->jump(2s);
            // Well inside the connection's own 30 s idle time-out, which would free the place as
            // well, for any attempt: only the proven attempt's short limit frees it this soon.
            EXPECT_TRUE(co_await co_eventually([&] { return rv.server().counters().handshakes == 0; }, 5s));
            (*silent)->close(0, "");
            co_await expect_found_from(rv);
        },
        60s);
}

// The memory ended attempts and connections leave goes back to the system a few seconds after
// they end, however few they were and however many stay connected, and not while nothing ends.
TEST(RendezvousServerFairness, MemoryGoesBackAfterConnectionsEnd) {
    auto clock = std::make_shared<ryn::testing::AheadTaskClock>();
    RendezvousServerThread rv(options_on("127.0.0.1", [&](ServerOptions& o) { o.task_clock = clock; }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto staying = co_await join(rv);
            CO_ASSERT_TRUE(staying.has_value());
            CO_ASSERT_TRUE((co_await register_host(*staying)).has_value());
            {
                auto leaving = co_await join(rv);
                CO_ASSERT_TRUE(leaving.has_value());
            }
            EXPECT_TRUE(co_await co_eventually([&] { return rv.server().counters().connections == 1; }));
            co_await sleep_for(200ms);
            EXPECT_EQ(rv.server().counters().memory_returns, 0u);
            clock->jump(5s);
            EXPECT_TRUE(co_await co_eventually([&] { return rv.server().counters().memory_returns == 1; }));
            // Nothing more ended: nothing more to hand back.
            clock->jump(5s);
            co_await sleep_for(200ms);
            clock->jump(5s);
            co_await sleep_for(200ms);
            EXPECT_EQ(rv.server().counters().memory_returns, 1u);
        },
        60s);
}

// ---- a host's introductions ----

TEST(RendezvousServerFairness, EachViewerHasItsOwnShareOfAHostsIntroductions) {
    RYN_IN_PRIVATE_NETWORK([] {
        Ahead ahead;
        RendezvousServerThread rv(options_on("127.0.0.1", [&](ServerOptions& o) {
            o.introductions_per_minute = 3;
            o.introductions_per_address_per_minute = 5;
            o.clock = ahead.clock();
        }));
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                auto host = co_await join(rv);
                CO_ASSERT_TRUE(host.has_value());
                auto reg = co_await register_host(*host);
                CO_ASSERT_TRUE(reg.has_value());
                // Two strangers of one address spend their shares: one its key's, the other
                // what is left of the address's.
                auto a = co_await join(rv, {.from = make_address("127.0.0.2")});
                auto b = co_await join(rv, {.from = make_address("127.0.0.2")});
                CO_ASSERT_TRUE(a.has_value() && b.has_value());
                std::vector<bool> a_peers, b_peers;
                for (int i = 0; i < 4; ++i) a_peers.push_back(is_peer(co_await look_up(*a, reg->device_id)));
                for (int i = 0; i < 3; ++i) b_peers.push_back(is_peer(co_await look_up(*b, reg->device_id)));
                EXPECT_EQ(a_peers, (std::vector<bool>{true, true, true, false}));
                EXPECT_EQ(b_peers, (std::vector<bool>{true, true, false}));
                // Another viewer's first lookup of that host is answered.
                auto viewer = co_await join(rv);
                CO_ASSERT_TRUE(viewer.has_value());
                EXPECT_TRUE(is_peer(co_await look_up(*viewer, reg->device_id)));
                // A minute on, the strangers' shares are back.
                ahead.add(61s);
                EXPECT_TRUE(is_peer(co_await look_up(*a, reg->device_id)));
                int incoming = 0;
                while (co_await next_of<Incoming>(*host, 300ms)) ++incoming;
                EXPECT_EQ(incoming, 7);
            },
            60s);
    });
}

// ---- relay grants ----

TEST(RendezvousServerFairness, OneIntroductionGivesOneGrantAndUnprimedGrantsHoldNoPlace) {
    Ahead ahead;
    RendezvousServerThread rv(options_on("127.0.0.1", [&](ServerOptions& o) {
        o.max_relays_per_host = 2;
        o.max_relays_per_viewer = 8;
        o.max_relays_per_address = 100;
        o.max_relays_per_network = 100;
        o.relay.clock = ahead.clock();
        o.relay.prime_timeout = 5s;
    }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto pair = co_await host_and_viewer(rv);
            CO_ASSERT_TRUE(pair.has_value());
            auto& [host, viewer, number] = *pair;
            auto stranger = co_await join(rv);
            CO_ASSERT_TRUE(stranger.has_value());
            // The stranger's introduction gives one grant; asking again for it is refused.
            auto e = co_await look_up(*stranger, number);
            CO_ASSERT_TRUE(is_peer(e));
            const auto session = std::get<Peer>(*e).session_id;
            CO_ASSERT_TRUE(std::holds_alternative<Granted>(co_await ask_relay(*stranger, session, &host)));
            auto again = co_await ask_relay(*stranger, session, &host);
            CO_ASSERT_TRUE(std::holds_alternative<RelayError>(again));
            EXPECT_EQ(std::get<RelayError>(again), RelayError::UnknownSession);
            // More introductions, more grants it never primes: more than the host's places.
            for (int i = 0; i < 2; ++i) {
                auto more = co_await relay_between(host, number, *stranger);
                EXPECT_TRUE(std::holds_alternative<Granted>(more));
            }
            // The real viewer is not refused for them, and primes its own.
            auto mine = co_await relay_between(host, number, viewer);
            CO_ASSERT_TRUE(std::holds_alternative<Granted>(mine));
            UdpLeg h, v;
            CO_ASSERT_TRUE(co_await prime_both(rv, std::get<Granted>(mine), h, v));
            EXPECT_EQ(rv.server().counters().relays, 4u);
            // Unprimed past the time allowed, the stranger's grants end and free their places.
            ahead.add(6s);
            EXPECT_TRUE(co_await co_eventually([&] { return rv.server().counters().relays == 1; }));
            EXPECT_EQ(rv.server().relay()->active(), 1u);
            const std::vector<std::uint8_t> ping = {7, 7};
            v.send(std::get<Granted>(mine).viewer.relay_port, ping);
            EXPECT_EQ(h.receive(), ping);
        },
        60s);
}

// A relay refused because the table is full leaves its introduction good: asking again is
// answered `Full` again, and granted once a place is free.
TEST(RendezvousServerFairness, ARelayRefusedForAFullTableKeepsItsIntroduction) {
    RendezvousServerThread rv(options_on("127.0.0.1", [](ServerOptions& o) {
        o.relay.max_sessions = 1;
        o.relay_reclaim_quiet = std::chrono::hours(1);
    }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto pair = co_await host_and_viewer(rv);
            CO_ASSERT_TRUE(pair.has_value());
            auto& [host, viewer, number] = *pair;
            auto other = co_await join(rv);
            CO_ASSERT_TRUE(other.has_value());
            CO_ASSERT_TRUE(std::holds_alternative<Granted>(co_await relay_between(host, number, *other)));
            auto e = co_await look_up(viewer, number);
            CO_ASSERT_TRUE(is_peer(e));
            const auto session = std::get<Peer>(*e).session_id;
            for (int i = 0; i < 2; ++i) {
                auto refused = co_await ask_relay(viewer, session, &host);
                CO_ASSERT_TRUE(std::holds_alternative<RelayError>(refused));
                EXPECT_EQ(std::get<RelayError>(refused), RelayError::Full) << i;
            }
            // The other viewer leaves before anybody connected through its relay: its place is free.
            other->session.reset();
            CO_ASSERT_TRUE(co_await co_eventually([&] { return rv.server().relay()->active() == 0; }, std::chrono::seconds(5)));
            EXPECT_TRUE(std::holds_alternative<Granted>(co_await ask_relay(viewer, session, &host)));
        },
        60s);
}

// An introduction lets its viewer ask for a relay for a while, not for as long as the viewer
// stays connected: a viewer that keeps its connection and looks hosts up again and again leaves
// nothing behind that piles up.
TEST(RendezvousServerFairness, IntroductionsExpireWhileTheirViewerStaysConnected) {
    Ahead ahead;
    RendezvousServerThread rv(options_on("127.0.0.1", [&](ServerOptions& o) {
        o.clock = ahead.clock();
        o.introduction_lifetime = 60s;
    }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto pair = co_await host_and_viewer(rv);
            CO_ASSERT_TRUE(pair.has_value());
            auto& [host, viewer, number] = *pair;
            std::vector<std::uint64_t> sessions;
            for (int i = 0; i < 3; ++i) {
                auto e = co_await look_up(viewer, number);
                CO_ASSERT_TRUE(is_peer(e));
                sessions.push_back(std::get<Peer>(*e).session_id);
            }
            EXPECT_EQ(rv.server().counters().introductions, 3u);
            ahead.add(61s);
            // Past its time an introduction gives no grant...
            auto late = co_await ask_relay(viewer, sessions[0], &host);
            CO_ASSERT_TRUE(std::holds_alternative<RelayError>(late));
            EXPECT_EQ(std::get<RelayError>(late), RelayError::UnknownSession);
            // ...and is gone by the next lookup, whose own introduction gives its grant.
            auto fresh = co_await look_up(viewer, number);
            CO_ASSERT_TRUE(is_peer(fresh));
            EXPECT_EQ(rv.server().counters().introductions, 1u);
            EXPECT_TRUE(std::holds_alternative<Granted>(co_await ask_relay(viewer, std::get<Peer>(*fresh).session_id, &host)));
        },
        60s);
}

// Addresses of one network take that network's share of the relay table, not the table; `Full`
// is the table's real capacity used.
TEST(RendezvousServerFairness, AFewNetworksCannotTakeTheRelayTable) {
    RYN_IN_PRIVATE_NETWORK([] {
        RendezvousServerThread rv(options_on("127.0.0.1", [&](ServerOptions& o) {
            o.relay.max_sessions = 10;
            o.max_relays_per_address = 2;
            o.max_relays_per_network = 4;
            o.relay.prime_timeout = 1h;
            o.relay_reclaim_quiet = 1h;
        }));
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                auto host = co_await join(rv, {.from = make_address("127.0.9.1")});
                CO_ASSERT_TRUE(host.has_value());
                auto reg = co_await register_host(*host);
                CO_ASSERT_TRUE(reg.has_value());
                // Each address of a network asks three times with a key of its own (and stays: a
                // viewer's grants nobody connected through go with its connection).
                std::vector<Party> viewers;
                auto grants_from = [&](std::string network, int addresses) -> asio::awaitable<std::pair<int, int>> {
                    int granted = 0, full = 0;
                    for (int a = 1; a <= addresses; ++a) {
                        auto p = co_await join(rv, {.from = make_address(network + std::to_string(a))});
                        EXPECT_TRUE(p.has_value());
                        if (!p) co_return std::pair{granted, full};
                        viewers.push_back(std::move(*p));
                        for (int i = 0; i < 3; ++i) {
                            auto r = co_await relay_between(*host, reg->device_id, viewers.back());
                            if (std::holds_alternative<Granted>(r)) ++granted;
                            else if (std::holds_alternative<RelayError>(r) && std::get<RelayError>(r) == RelayError::Full) ++full;
                        }
                    }
                    co_return std::pair{granted, full};
                };
                EXPECT_EQ((co_await grants_from("127.0.1.", 4)), (std::pair{4, 8}));
                EXPECT_EQ((co_await grants_from("127.0.2.", 1)), (std::pair{2, 1}));
                // An unrelated viewer is served.
                auto viewer = co_await join(rv);
                CO_ASSERT_TRUE(viewer.has_value());
                EXPECT_TRUE(std::holds_alternative<Granted>(co_await relay_between(*host, reg->device_id, *viewer)));
                // 7 of 10 used; three more networks take the rest, and only then is it full.
                EXPECT_EQ((co_await grants_from("127.0.3.", 1)), (std::pair{2, 1}));
                EXPECT_EQ((co_await grants_from("127.0.4.", 1)), (std::pair{1, 2}));
                EXPECT_EQ(rv.server().relay()->active(), 10u);
            },
            120s);
    });
}

// ---- IPv6 ----

// Addresses of one /64 are one source for every per-address limit: connections, lookups and
// relays (handshakes count with the same table).
TEST(RendezvousServerFairness, AddressesOfOneSlash64AreOneSource) {
    RYN_IN_PRIVATE_NETWORK([] {
        for (const char* a : {"fd00:9::1", "fd00:1::2", "fd00:1::3", "fd00:1::4", "fd00:1::5", "fd00:1::6", "fd00:2::1",
                              "fd00:2::2"}) {
            const auto failed = ryn::testing::add_loopback_address_v6(asio::ip::make_address_v6(a), 64);
            ASSERT_FALSE(failed) << *failed;
        }
        RendezvousServerThread rv(options_on("fd00:9::1", [&](ServerOptions& o) {
            o.max_connections_per_address = 4;
            o.lookups_per_address_per_minute = 6;
            o.max_relays_per_address = 2;
        }));
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                auto host = co_await join(rv, {.from = make_address("fd00:2::1")});
                CO_ASSERT_TRUE(host.has_value());
                auto reg = co_await register_host(*host);
                CO_ASSERT_TRUE(reg.has_value());
                std::vector<Party> strangers;
                for (const char* a : {"fd00:1::2", "fd00:1::3", "fd00:1::4", "fd00:1::5"}) {
                    auto p = co_await join(rv, {.from = make_address(a)});
                    CO_ASSERT_TRUE(p.has_value());
                    strangers.push_back(std::move(*p));
                }
                EXPECT_FALSE((co_await join(rv, {.from = make_address("fd00:1::6")})).has_value());
                EXPECT_EQ(rv.server().counters().refused_connections, 1u);
                // Relays: two for the /64, whichever of its addresses asks.
                std::vector<bool> granted;
                for (int i = 0; i < 3; ++i) {
                    auto r = co_await relay_between(*host, reg->device_id, strangers[static_cast<std::size_t>(i)]);
                    granted.push_back(std::holds_alternative<Granted>(r));
                }
                EXPECT_EQ(granted, (std::vector<bool>{true, true, false}));
                // Lookups: six a minute for the /64; three spent above.
                std::vector<bool> limited;
                for (std::size_t i = 0; i < 4; ++i) limited.push_back(rate_limited(co_await look_up(strangers[i], "123456789")));
                EXPECT_EQ(limited, (std::vector<bool>{false, false, false, true}));
                // Another /64 is another source.
                auto viewer = co_await join(rv, {.from = make_address("fd00:2::2")});
                CO_ASSERT_TRUE(viewer.has_value());
                EXPECT_TRUE(std::holds_alternative<Granted>(co_await relay_between(*host, reg->device_id, *viewer)));
            },
            120s);
    });
}

// ---- registrations ----

// A number whose holder is registered stays with it: the same key from elsewhere takes it over
// (the earlier connection is told so), another key whose number collides is refused.
TEST(RendezvousServerFairness, AnotherKeyWithTheSameNumberCannotTakeARegistrationOver) {
    const auto holder = identity::DeviceIdentity::generate();
    for (const bool same_key : {true, false}) {
        SCOPED_TRACE(same_key ? "same key" : "another key");
        RendezvousServerThread rv(options_on("127.0.0.1", [](ServerOptions& o) {
            o.device_number = [](const identity::Fingerprint&) { return std::string("123456789"); };
        }));
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                auto first = co_await join(rv, {.id = &holder, .from = {}});
                CO_ASSERT_TRUE(first.has_value());
                auto reg = co_await register_host(*first);
                CO_ASSERT_TRUE(reg.has_value());
                EXPECT_EQ(reg->device_id, "123456789");
                const auto other = identity::DeviceIdentity::generate();
                auto second = co_await join(rv, {.id = same_key ? &holder : &other, .from = {}});
                CO_ASSERT_TRUE(second.has_value());
                const RvRequest r = Register{kRvProtocolVersion, {}};
                co_await request(*second, r);
                auto viewer = co_await join(rv);
                CO_ASSERT_TRUE(viewer.has_value());
                if (same_key) {
                    EXPECT_TRUE((co_await next_of<Registered>(*second)).has_value());
                    // The earlier connection is closed ("ayni kimlik").
                    EXPECT_TRUE(co_await co_eventually([&] { return rv.server().counters().connections == 2; }, 5s));
                } else {
                    auto failed = co_await next_of<RegisterFailed>(*second);
                    CO_ASSERT_TRUE(failed.has_value());
                    EXPECT_EQ(failed->reason, RegisterError::IdInUse);
                    // The holder stays registered and connected, and lookups find its key.
                    const RvRequest ping = Ping{};
                    co_await request(*first, ping);
                    EXPECT_TRUE((co_await next_of<Pong>(*first)).has_value());
                }
                EXPECT_EQ(rv.server().counters().hosts, 1u);
                auto found = co_await look_up(*viewer, "123456789");
                CO_ASSERT_TRUE(is_peer(found));
                EXPECT_EQ(std::get<Peer>(*found).host_fingerprint, identity::fingerprint_of_key(holder.public_key()));
            },
            60s);
    }
}

// A host registering again and again with too many local addresses, on one connection and on
// new ones: no line of its own each time (the summary counts them), and a connection goes once
// it registers too often.
TEST(RendezvousServerFairness, RepeatedRegistrationsAreCountedNotLoggedAndBounded) {
    LogLines log;
    RendezvousServerThread rv(options_on("127.0.0.1", [&](ServerOptions& o) {
        o.registrations_per_minute = 5;
        o.refusal_report_interval = 0ms;
        o.log = log.sink();
    }));
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            std::vector<SocketAddress> many;
            for (unsigned short i = 1; i <= 12; ++i) many.emplace_back(make_address("10.0.0." + std::to_string(i)), 47624);
            for (int i = 0; i < 3; ++i) {
                auto again = co_await join(rv);
                CO_ASSERT_TRUE(again.has_value());
                CO_ASSERT_TRUE((co_await register_host(*again, many)).has_value());
            }
            auto flooder = co_await join(rv);
            CO_ASSERT_TRUE(flooder.has_value());
            for (int i = 0; i < 5; ++i) CO_ASSERT_TRUE((co_await register_host(*flooder, many)).has_value());
            const RvRequest r = Register{kRvProtocolVersion, many};
            co_await request(*flooder, r);
            const auto closed = co_await next_of<Registered>(*flooder, 3s);
            EXPECT_FALSE(closed.has_value());
            EXPECT_TRUE(co_await co_eventually([&] { return rv.server().counters().refused_registrations == 1; }, 5s));
            EXPECT_EQ(log.count("tutuldu"), 0u);
            EXPECT_EQ(log.count("1 kayıtta fazla yerel adres atıldı"), 8u);
            EXPECT_EQ(rv.server().counters().trimmed_registrations, 8u);
            EXPECT_TRUE(log.contains("1 bağlantı çok sık kaydolduğu için kapatıldı"));
            co_await expect_found_from(rv);
        },
        60s);
}

// ---- many people behind one address ----

// An office behind one address: 200 hosts of it registered, and 50 viewers behind another
// address finding theirs within a minute, while strangers hold handshakes open and spend their
// introductions on one of those hosts. The server's own limits, as shipped.
TEST(RendezvousServerFairness, ManyPeopleBehindOneAddressAreServedUnderAttack) {
    RYN_IN_PRIVATE_NETWORK([] {
        RendezvousServerThread rv(options_on("127.0.0.1", [](ServerOptions&) {}));
        for (int source = 1; source <= 8; ++source) {
            const auto initials = ryn::testing::fresh_initials(20, {identity::trust::kRendezvousAlpn});
            (void)ryn::testing::flood_initials({make_address("127.0.5." + std::to_string(source)), 0},
                                            {make_address("127.0.0.1"), rv.port()}, initials, 1000.0, 0ms);
        }
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                std::vector<Party> hosts;
                std::vector<std::string> numbers;
                for (int i = 0; i < 200; ++i) {
                    auto h = co_await join(rv, {.from = make_address("127.0.1.1")});
                    CO_ASSERT_TRUE(h.has_value());
                    auto reg = co_await register_host(*h);
                    CO_ASSERT_TRUE(reg.has_value());
                    numbers.push_back(reg->device_id);
                    hosts.push_back(std::move(*h));
                }
                auto stranger = co_await join(rv, {.from = make_address("127.0.6.1")});
                CO_ASSERT_TRUE(stranger.has_value());
                while (!rate_limited(co_await look_up(*stranger, numbers[0]))) {}
                for (std::size_t i = 0; i < 50; ++i) {
                    auto v = co_await join(rv, {.from = make_address("127.0.2.1")});
                    CO_ASSERT_TRUE(v.has_value());
                    EXPECT_TRUE(is_peer(co_await look_up(*v, numbers[i]))) << i;
                }
                EXPECT_EQ(rv.server().counters().hosts, 200u);
                // Everyone leaves: nothing of theirs is held any more.
                hosts.clear();
                stranger = base::Err{TransportError::closed("gone")};
                EXPECT_TRUE(co_await co_eventually([&] {
                    const auto c = rv.server().counters();
                    return c.connections == 0 && c.hosts == 0 && c.introductions == 0;
                }, 20s));
            },
            240s);
    });
}

}  // namespace
}  // namespace ryn::rendezvous::server
