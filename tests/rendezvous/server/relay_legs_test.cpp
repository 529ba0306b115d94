// Who may steer and keep a relay session: its legs are taken only from their sides' addresses,
// only their datagrams keep it open. The forged-source cases run in a private network of the
// test's own, where a raw socket writes datagrams with any source address.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

#include "rendezvous/connection.hpp"
#include "rendezvous/punching.hpp"
#include "rendezvous/server/relay.hpp"
#include "testing/co_assert.hpp"
#include "testing/eventually.hpp"
#include "testing/io_thread.hpp"
#include "testing/net/private_network.hpp"
#include "testing/net/rendezvous_parties.hpp"
#include "testing/net/rendezvous_server.hpp"
#include "testing/run_coro.hpp"

namespace ryn::rendezvous::server {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;

// A UDP socket on `ip` (blocking receives that give up after 200 ms).
using Socket = ryn::testing::UdpLeg;

// Only datagrams from a session's own legs count as activity: a stranger sending to the relay's
// port does not keep it open.
TEST(RendezvousRelayLegs, OnlyTheLegsKeepASessionOpen) {
    std::atomic<std::int64_t> offset_ms{0};
    RelayOptions options;
    options.bind_ip = asio::ip::make_address("127.0.0.1");
    options.idle_timeout = 30s;
    options.clock = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(offset_ms.load()); };
    UdpRelay relay(options);
    std::atomic<std::uint64_t> closed{0};
    relay.on_closed([&](std::uint64_t id) { closed = id; });
    auto opened = relay.open();
    ASSERT_TRUE(opened.has_value());
    const asio::ip::udp::endpoint at(options.bind_ip, opened->port);
    Socket host, viewer, stranger;
    host.send(at, relay_datagram(opened->host_token));
    viewer.send(at, relay_datagram(opened->viewer_token));
    ASSERT_TRUE(eventually([&] { return relay.stats().primes == 2; }));

    // A leg's datagram at 20 s keeps the session past 30 s ...
    offset_ms = 20'000;
    const std::vector<std::uint8_t> data = {7, 7, 7};
    viewer.send(at, data);
    EXPECT_EQ(host.receive(), data);
    offset_ms = 45'000;
    std::this_thread::sleep_for(300ms);  // a few sweeps of the relay's thread
    EXPECT_EQ(relay.active(), 1u);
    // ... a stranger's datagrams do not.
    for (int i = 0; i < 5; ++i) stranger.send(at, data);
    ASSERT_TRUE(eventually([&] { return relay.stats().dropped == 5; }));
    offset_ms = 51'000;
    ASSERT_TRUE(eventually([&] { return closed.load() == opened->relay_id; }, 5s));
    EXPECT_EQ(relay.active(), 0u);
}

// A datagram with a forged source carrying a side's token cannot point that side's leg at the
// forged address: the token counts only from the address given for that side.
TEST(RendezvousRelayLegs, AForgedPrimingDoesNotMoveALeg) {
    const auto why = ryn::testing::in_private_network([] {
        RelayOptions options;
        options.bind_ip = asio::ip::make_address("127.0.0.1");
        UdpRelay relay(options);
        auto opened = relay.open(asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.1"));
        ASSERT_TRUE(opened.has_value());
        const asio::ip::udp::endpoint at(options.bind_ip, opened->port);
        Socket host, viewer, victim("127.0.0.99");
        host.send(at, relay_datagram(opened->host_token));
        viewer.send(at, relay_datagram(opened->viewer_token));
        ASSERT_TRUE(eventually([&] { return relay.stats().primes == 2; }));

        // The host's token, as if from the victim.
        const auto prime = relay_datagram(opened->host_token);
        ASSERT_TRUE(ryn::testing::send_forged_udp4(victim.address(), at, prime)) << "raw socket refused";
        ASSERT_TRUE(eventually([&] { return relay.stats().refused_primes == 1; }, 5s));
        const std::vector<std::uint8_t> data(1200, 0x5a);
        viewer.send(at, data);
        EXPECT_EQ(host.receive(), data);
        EXPECT_FALSE(victim.receive().has_value());
        EXPECT_EQ(relay.stats().primes, 2u);
    });
    RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

// The same through the real server: the grant binds each side's token to the address of that
// side's control connection.
TEST(RendezvousRelayLegs, TheServerBindsEachTokenToItsSidesAddress) {
    const auto why = ryn::testing::in_private_network([] {
        ryn::testing::RendezvousServerThread rv;
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                auto relayed = co_await ryn::testing::relayed_pair(rv);
                CO_ASSERT_TRUE(relayed.has_value());
                const RelayGrant* host_grant = &relayed->grants.host;
                const RelayGrant* viewer_grant = &relayed->grants.viewer;
                const asio::ip::udp::endpoint at(asio::ip::make_address("127.0.0.1"), host_grant->relay_port);
                Socket host_leg, viewer_leg, victim("127.0.0.99");
                // The forged priming first: the leg must not be learnt from it.
                EXPECT_TRUE(ryn::testing::send_forged_udp4(victim.address(), at, relay_datagram(host_grant->token)));
                host_leg.send(at, relay_datagram(host_grant->token));
                viewer_leg.send(at, relay_datagram(viewer_grant->token));
                auto* relay = rv.server().relay();
                CO_ASSERT_TRUE(eventually([&] { return relay->stats().primes == 2 && relay->stats().refused_primes == 1; }, 5s));
                const std::vector<std::uint8_t> data(1000, 0x33);
                viewer_leg.send(at, data);
                EXPECT_EQ(host_leg.receive(), data);
                // And a forged one after the real one does not move the leg either.
                EXPECT_TRUE(ryn::testing::send_forged_udp4(victim.address(), at, relay_datagram(host_grant->token)));
                CO_ASSERT_TRUE(eventually([&] { return relay->stats().refused_primes == 2; }, 5s));
                viewer_leg.send(at, data);
                EXPECT_EQ(host_leg.receive(), data);
                EXPECT_FALSE(victim.receive().has_value());
            },
            60s);
    });
    RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

}  // namespace
}  // namespace ryn::rendezvous::server
