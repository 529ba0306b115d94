// Handshake places under attack, through the real server: whoever proves their address is served
// while strangers fill an address's, a network's or the whole table's places. Each attack runs
// in a private network of the test's own (its addresses are local there) while a real host
// registers and a real viewer finds it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "testing/co_assert.hpp"
#include "testing/eventually.hpp"
#include "testing/io_thread.hpp"
#include "testing/net/delay_path.hpp"
#include "testing/net/initial_flood.hpp"
#include "testing/net/private_network.hpp"
#include "testing/net/rendezvous_parties.hpp"
#include "testing/net/retry_only_path.hpp"
#include "testing/run_coro.hpp"

namespace ryn::rendezvous::server {
namespace {

using namespace ryn::testing;
using asio::ip::make_address;

ServerOptions shipped(std::function<void(ServerOptions&)> tune) {
    auto o = loopback_server_options();
    tune(o);
    return o;
}

// A host registers from `host_from` and a viewer from 127.0.0.1 finds it.
asio::awaitable<void> expect_served(RendezvousServerThread& rv, const char* host_from, JoinAs host_as = {}) {
    host_as.from = make_address(host_from);
    auto host = co_await join(rv, host_as);
    CO_ASSERT_TRUE(host.has_value());
    auto reg = co_await register_host(*host);
    CO_ASSERT_TRUE(reg.has_value());
    auto viewer = co_await join(rv);
    CO_ASSERT_TRUE(viewer.has_value());
    auto found = co_await look_up(*viewer, reg->device_id);
    EXPECT_TRUE(found && std::holds_alternative<Peer>(*found)) << "the viewer did not find the host";
}

// Attempts from `source` that answer the server's Retry and then go silent: each holds a proven
// place until its deadline or until it gives way.
struct ProvenSilent {
    ProvenSilent(RendezvousServerThread& rv, const char* source)
        : path(std::make_unique<RetryOnlyPath>(asio::ip::udp::endpoint(make_address("127.0.0.1"), rv.port()), make_address(source))),
          client(*make_rendezvous_client(identity::DeviceIdentity::generate(), rv.server().fingerprint())) {}
    void open(const net::quic::EndpointPtr& ep, int n) {
        for (int i = 0; i < n; ++i) {
            if (auto c = ep->connect(path->address(), client.config, "ryn-rv")) held.push_back(*c);
        }
        // Attempts long given up by the server need not be kept.
        while (held.size() > 64) {
            held.front()->close(0, "");
            held.erase(held.begin());
        }
    }
    std::unique_ptr<RetryOnlyPath> path;
    RendezvousClient client;
    std::vector<net::quic::ConnectionPtr> held;
};

// Initials that never answer fill an address's or a network's places (below the Retry threshold
// they are admitted without proof); a real host there is asked for proof, proves it, and takes
// the place of one of them.
struct UnprovenCase {
    const char* name;
    std::vector<std::string> forged_from;  // one sender per entry, each with `per_sender` Initials
    std::size_t per_sender;
    std::size_t held;                      // handshakes the flood holds
};

class RendezvousServerShares : public ::testing::TestWithParam<UnprovenCase> {};

TEST_P(RendezvousServerShares, UnprovenAttemptsNeverTakeTheProvenOnesPlace) {
    const auto& k = GetParam();
    RYN_IN_PRIVATE_NETWORK([&] {
        RendezvousServerThread rv(shipped([](ServerOptions& o) { o.handshake_timeout = std::chrono::hours(1); }));
        for (const auto& from : k.forged_from) {
            const auto initials = fresh_initials(k.per_sender, {identity::trust::kRendezvousAlpn});
            (void)flood_initials({make_address(from), 0}, {make_address("127.0.0.1"), rv.port()}, initials, 1000.0,
                                 std::chrono::milliseconds(0));
        }
        ASSERT_TRUE(eventually([&] { return rv.server().counters().handshakes == k.held; }, std::chrono::seconds(5)))
            << rv.server().counters().handshakes;
        const auto before = rv.server().counters();
        EXPECT_EQ(before.refused_handshakes, 0u);  // past the share they are asked for proof, not refused
        run_with_limit([&](asio::io_context&) -> asio::awaitable<void> { co_await expect_served(rv, "127.0.7.200"); },
                       std::chrono::seconds(60));
        const auto after = rv.server().counters();
        EXPECT_GE(after.evicted_handshakes, 1u);
        EXPECT_GT(after.retries, before.retries);
    });
}

std::vector<std::string> one_each(const char* prefix, int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Forged, RendezvousServerShares,
    ::testing::Values(UnprovenCase{"across_the_hosts_network", one_each("127.0.7.", 80), 1, 64},
                      UnprovenCase{"from_the_hosts_own_address", {"127.0.7.200"}, 30, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// Four addresses hold their whole network's share with proven attempts that go silent (the share
// is exactly four addresses' own); a host at a fifth address of that network takes the place of
// the oldest attempt of an address holding the most.
TEST(RendezvousServerShares, AFewAddressesCannotTakeTheirNetworksShare) {
    RYN_IN_PRIVATE_NETWORK([] {
        RendezvousServerThread rv(shipped([](ServerOptions& o) {
            o.retry_threshold = 0;  // every attempt proves its address
            o.validated_handshake_timeout = std::chrono::hours(1);
        }));
        std::vector<std::unique_ptr<ProvenSilent>> attackers;
        for (const char* a : {"127.0.7.1", "127.0.7.2", "127.0.7.3", "127.0.7.4"})
            attackers.push_back(std::make_unique<ProvenSilent>(rv, a));
        run_with_limit(
            [&](asio::io_context& io) -> asio::awaitable<void> {
                auto ep = net::quic::Endpoint::bind(io.get_executor(), {make_address("127.0.0.1"), 0});
                CO_ASSERT_TRUE(ep.has_value());
                for (auto& a : attackers) a->open(*ep, 16);
                CO_ASSERT_TRUE(co_await co_eventually([&] { return rv.server().counters().handshakes == 64; }, std::chrono::seconds(10)));
                co_await expect_served(rv, "127.0.7.5");
                EXPECT_GE(rv.server().counters().evicted_handshakes, 1u);
                for (auto& a : attackers) a->held.clear();
                (*ep)->close(0, "");
            },
            std::chrono::seconds(60));
    });
}

// A full table of proven attempts from a heavy network and unproven ones (forged Initials) from a
// light one: a proven newcomer takes the place of an unproven attempt, however few its network
// holds, and no proven attempt gives way while one is left.
TEST(RendezvousServerShares, AProvenNewcomerPushesOutAnUnprovenAttemptBeforeAProvenOne) {
    RYN_IN_PRIVATE_NETWORK([] {
        RendezvousServerThread rv(shipped([](ServerOptions& o) {
            o.retry_threshold = 2;  // the forged Initials are admitted without proof; everyone after is asked for it
            o.max_handshakes = 8;
            o.handshake_timeout = std::chrono::hours(1);
            o.validated_handshake_timeout = std::chrono::hours(1);
        }));
        const auto initials = fresh_initials(2, {identity::trust::kRendezvousAlpn});
        (void)flood_initials({make_address("127.0.8.1"), 0}, {make_address("127.0.0.1"), rv.port()}, initials, 1000.0,
                             std::chrono::milliseconds(0));
        ASSERT_TRUE(eventually([&] { return rv.server().counters().handshakes == 2; }, std::chrono::seconds(5)));
        std::vector<std::unique_ptr<ProvenSilent>> heavy;
        for (const char* a : {"127.0.9.1", "127.0.9.2"}) heavy.push_back(std::make_unique<ProvenSilent>(rv, a));
        ProvenSilent newcomer(rv, "127.0.10.1");
        run_with_limit(
            [&](asio::io_context& io) -> asio::awaitable<void> {
                auto ep = net::quic::Endpoint::bind(io.get_executor(), {make_address("127.0.0.1"), 0});
                CO_ASSERT_TRUE(ep.has_value());
                for (auto& h : heavy) h->open(*ep, 3);
                CO_ASSERT_TRUE(co_await co_eventually([&] { return rv.server().counters().handshakes == 8; }, std::chrono::seconds(10)));
                EXPECT_EQ(rv.server().counters().evicted_handshakes, 0u);
                newcomer.open(*ep, 1);
                CO_ASSERT_TRUE(co_await co_eventually([&] { return rv.server().counters().evicted_handshakes >= 1; }, std::chrono::seconds(10)));
                const auto after = rv.server().counters();
                EXPECT_EQ(after.evicted_handshakes, 1u);
                EXPECT_EQ(after.evicted_proven_handshakes, 0u) << "a proven attempt gave way while an unproven one was left";
                EXPECT_EQ(after.handshakes, 8u);
                for (auto& h : heavy) h->held.clear();
                newcomer.held.clear();
                (*ep)->close(0, "");
            },
            std::chrono::seconds(60));
    });
}

// Addresses of four networks renew proven attempts so fast that the whole table turns over
// every tenth of a second; a host from a quiet network, a second's round trip away, still
// registers: the attempts that give way are those of the networks holding the most.
TEST(RendezvousServerShares, AFarClientFromAQuietNetworkRegistersUnderChurn) {
    RYN_IN_PRIVATE_NETWORK([] {
        RendezvousServerThread rv(shipped([](ServerOptions& o) {
            o.retry_threshold = 0;  // every attempt proves its address
            o.max_handshakes = 16;
        }));
        std::vector<std::unique_ptr<ProvenSilent>> attackers;
        for (const char* a : {"127.0.11.1", "127.0.12.1", "127.0.13.1", "127.0.14.1"})
            attackers.push_back(std::make_unique<ProvenSilent>(rv, a));
        DelayPath far({make_address("127.0.0.1"), rv.port()}, std::chrono::milliseconds(500), make_address("127.0.20.1"));
        run_with_limit(
            [&](asio::io_context& io) -> asio::awaitable<void> {
                auto ep = net::quic::Endpoint::bind(io.get_executor(), {make_address("127.0.0.1"), 0});
                CO_ASSERT_TRUE(ep.has_value());
                bool stop = false, stopped = false;
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        asio::steady_timer timer(co_await asio::this_coro::executor);
                        while (!stop) {
                            for (auto& a : attackers) a->open(*ep, 2);
                            timer.expires_after(std::chrono::milliseconds(50));
                            co_await timer.async_wait(asio::use_awaitable);
                        }
                        stopped = true;
                    },
                    asio::detached);
                // The table is full and turning over.
                CO_ASSERT_TRUE(co_await co_eventually([&] { return rv.server().counters().evicted_handshakes >= 64; }, std::chrono::seconds(10)));
                co_await expect_served(rv, "127.0.20.1", {.id = nullptr, .from = {}, .via = far.address()});
                stop = true;
                EXPECT_TRUE(co_await co_eventually([&] { return stopped; }, std::chrono::seconds(1)));
                for (auto& a : attackers) a->held.clear();
                (*ep)->close(0, "");
            },
            std::chrono::seconds(90));
    });
}

}  // namespace
}  // namespace ryn::rendezvous::server
