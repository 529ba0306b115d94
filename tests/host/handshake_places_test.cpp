// Who gives way when strangers hold every handshake place of a real host: strangers whose complete
// Hello is being refused while they never acknowledge the refusal, strangers behind the owner's
// own address, and strangers from many addresses renewing their attempts faster than a client far
// away completes its handshake. The host's known device and a new viewer with the access code are
// served all the same; each admission's time is printed. Addresses other than 127.0.0.1 live in a
// private network of the test's own.

#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>

#include "base/watch.hpp"
#include "identity/access_code.hpp"
#include "testing/co_assert.hpp"
#include "testing/eventually.hpp"
#include "testing/host/admission_attacks.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/host_session_fakes.hpp"
#include "testing/net/delay_path.hpp"
#include "testing/net/private_network.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::host;
using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool admitted(const ViewerOutcome& v) { return v.reply && std::holds_alternative<wire::HelloAck>(*v.reply); }

asio::awaitable<void> leave(ViewerOutcome& v) {
    if (!v.conn) co_return;
    v.conn->close(0, "bitti");
    (void)co_await v.conn->closed();
}

HostConfig host_config(asio::io_context& io, const identity::DeviceIdentity& owner) {
    HostConfig cfg;
    cfg.host_name = "Ofis";
    cfg.bind_addr = SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
    cfg.events = HostEventChannel::create(io.get_executor(), 256);
    cfg.pin_hash = *identity::make_pin_hash("123456");
    cfg.known_devices = {identity::fingerprint_of_key(owner.public_key())};
    return cfg;
}

// The known device (three rounds) and then a new viewer with the code, each from `viewer_ep` to
// `host_at`, with their admission times printed. Among attempts that have proved nothing the one
// that gives way is drawn, so either may give way on a try while its handshake runs (its user, told
// "Biraz sonra tekrar deneyin", tries again, as the program's viewer does by itself): each gets in
// within three tries, every round.
asio::awaitable<void> owner_and_newcomer_get_in(const char* name, net::quic::EndpointPtr owner_ep, net::quic::EndpointPtr newcomer_ep,
                                                SocketAddress owner_to, SocketAddress newcomer_to, const HandshakeSlots& slots,
                                                const std::function<std::string()>& attack_figures) {
    const auto owner = make_identity(2);
    const auto newcomer = make_identity(3);
    auto within_three = [&](const char* who, net::quic::EndpointPtr ep, SocketAddress to, const identity::DeviceIdentity& id,
                            std::string round) -> asio::awaitable<void> {
        const auto t0 = Clock::now();
        int tries = 0;
        bool in = false;
        std::string last_refusal;
        while (!in && tries < 3) {
            ++tries;
            auto v = co_await raw_viewer(ep, to, id, hello("123456"), {}, true);
            in = admitted(v);
            if (!in) last_refusal = v.close ? v.close->describe() : std::string("no reply");
            co_await leave(v);
        }
        EXPECT_TRUE(in) << who << round << ", after " << tries << " tries; last: " << last_refusal;
        std::cout << "[ figures ] " << name << ": " << who << " " << (in ? "admitted" : "REFUSED") << " in " << ms_since(t0)
                  << " ms" << round << ", try " << tries
                  << (last_refusal.empty() ? "" : " (refused before: " + last_refusal + ")") << "; " << attack_figures()
                  << ", " << slots.given_way() << " gave way" << std::endl;
    };
    for (int round = 0; round < 3; ++round) {
        auto known = within_three("known device", owner_ep, owner_to, owner, " (round " + std::to_string(round + 1) + ")");
        co_await std::move(known);
    }
    auto fresh = within_three("new viewer with the code", newcomer_ep, newcomer_to, newcomer, "");
    co_await std::move(fresh);
}

// ---------------------------------------------------------------- complete Hellos, then silence

// Eight addresses of the owner's network send complete Hellos and never acknowledge their
// refusals: an attempt being refused gives way to the next newcomer at once, so the known device
// and a new viewer get in.
TEST(HostHandshakePlaces, CompleteHellosWhoseRefusalIsNeverAcknowledgedKeepNobodyOut) {
    const auto why = in_private_network([] {
        run_loopback(
            [&](asio::io_context& io) -> asio::awaitable<void> {
                const auto owner = make_identity(2);
                auto started = co_await start_host(host_config(io, owner), make_identity(1), std::make_shared<ScriptedConsent>(std::uint8_t{0}));
                CO_ASSERT_TRUE(started.has_value());
                auto host = std::move(*started);
                const auto& slots = host->shared->handshake_slots();
                SilentHellos attack;
                for (int i = 0; i < 8; ++i) {
                    const auto from = asio::ip::make_address_v4(0x7f000000u + 10u + static_cast<std::uint32_t>(i));
                    auto cfg = viewer_client_config(make_identity(static_cast<std::uint8_t>(100 + i)));
                    for (int k = 0; k < 4; ++k) asio::co_spawn(io, send_hello_and_go_silent(io, from, host->local_addr, cfg, attack), asio::detached);
                }
                // Each stranger's Hello has been refused many times over.
                CO_ASSERT_TRUE(co_await co_eventually([&] { return attack.hellos >= 64; }, 30s));
                std::cout << "[ figures ] " << slots.total() << " places held, " << attack.hellos << " Hellos" << std::endl;
                auto ep = net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
                CO_ASSERT_TRUE(ep.has_value());
                co_await owner_and_newcomer_get_in("8 addresses, complete Hellos never acknowledged", *ep, *ep, host->local_addr,
                                                   host->local_addr, slots,
                                                   [&] { return std::to_string(attack.hellos.load()) + " strangers' Hellos so far"; });
                attack.stop = true;
                CO_ASSERT_TRUE(co_await co_eventually([&] { return attack.running == 0; }, 10s));
                co_await shutdown_host(std::move(host));
                co_await sleep_for(3100ms);  // the lingering attempts are let go
            },
            90s);
    });
    RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

// ---------------------------------------------------------------- strangers behind the owner's address

// The owner's attempt shares its address with strangers' silent ones: at that address's share, a
// newcomer from it takes the place of one of the strangers' attempts, never the owner's, which
// has proven itself by its key even while it holds its Hello back.
TEST(HostHandshakePlaces, TheOwnersAttemptNeverGivesWayToStrangersBehindItsAddress) {
    run_loopback(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            const auto owner = make_identity(2);
            auto started = co_await start_host(host_config(io, owner), make_identity(1), std::make_shared<ScriptedConsent>(std::uint8_t{0}));
            CO_ASSERT_TRUE(started.has_value());
            auto host = std::move(*started);
            const auto& slots = host->shared->handshake_slots();
            auto ep = net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
            CO_ASSERT_TRUE(ep.has_value());
            auto stranger = viewer_client_config(make_identity(100));
            std::vector<net::quic::ConnectionPtr> strangers;
            // A stranger's attempt whose handshake is over, silent from then on.
            const auto silent_stranger = [&]() -> asio::awaitable<bool> {
                auto c = (*ep)->connect(host->local_addr, stranger);
                if (!c) co_return false;
                strangers.push_back(*c);
                co_return (co_await (*c)->established()).has_value();
            };
            bool owner_through = false;
            auto release_hello = base::WatchCell<bool>::create(false);
            auto owner_task = [&]() -> asio::awaitable<void> {
                auto v = co_await raw_viewer(*ep, host->local_addr, owner, hello("123456"), [&]() -> asio::awaitable<void> {
                    owner_through = true;
                    co_await release_hello->wait_for([](bool b) { return b; });
                }, true);
                EXPECT_TRUE(admitted(v)) << (v.close ? v.close->describe() : std::string("no reply"));
                co_await leave(v);
                owner_through = false;
            };
            bool owner_done = false;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                co_await owner_task();
                owner_done = true;
            }, asio::detached);
            CO_ASSERT_TRUE(co_await co_eventually([&] { return owner_through; }, 10s));
            // Three strangers fill the address's share beside the owner; then, one after another,
            // newcomers from that address each take the place of an attempt of it.
            for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await silent_stranger());
            CO_ASSERT_EQ(slots.count_for(asio::ip::make_address("127.0.0.1")), 4u);
            for (int i = 0; i < 8; ++i) {
                co_await sleep_for(20ms);  // the host has seen the last one's handshake end
                CO_ASSERT_TRUE(co_await silent_stranger());
            }
            EXPECT_GE(slots.given_way(), 8u);
            release_hello->set(true);
            CO_ASSERT_TRUE(co_await co_eventually([&] { return owner_done; }, 10s));
            for (auto& c : strangers) c->close(0, "");
            co_await shutdown_host(std::move(host));
        },
        60s);
}

// ---------------------------------------------------------------- churn against clients far away

struct ChurnCase {
    const char* name;
    std::vector<std::string> from;  // one address each
    double per_second;              // attempts in all
};

// Attempts from many addresses, each answering the host's Retry and never heard from again,
// renewed `per_second`; the known device and a new viewer each come through a path with 250 ms
// each way, from networks of their own.
void churn_and_serve(const ChurnCase& c) {
    SCOPED_TRACE(c.name);
    run_loopback(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            const auto owner = make_identity(2);
            auto started = co_await start_host(host_config(io, owner), make_identity(1), std::make_shared<ScriptedConsent>(std::uint8_t{0}));
            CO_ASSERT_TRUE(started.has_value());
            auto host = std::move(*started);
            const auto& slots = host->shared->handshake_slots();
            const asio::ip::udp::endpoint host_at(asio::ip::make_address("127.0.0.1"), host->local_addr.port());

            Churn churn(io, host_at, c.from, c.per_second, make_identity(100));
            CO_ASSERT_TRUE(churn.started());
            // The table is full and turning over.
            CO_ASSERT_TRUE(co_await co_eventually([&] { return slots.total() == slots.max_total() && slots.given_way() >= 64; }, 30s));

            DelayPath owner_path(host_at, 250ms, asio::ip::make_address("127.0.200.1"));
            DelayPath newcomer_path(host_at, 250ms, asio::ip::make_address("127.0.201.1"));
            auto owner_ep = net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
            auto newcomer_ep = net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
            CO_ASSERT_TRUE(owner_ep.has_value() && newcomer_ep.has_value());
            co_await owner_and_newcomer_get_in(c.name, *owner_ep, *newcomer_ep, owner_path.address(), newcomer_path.address(), slots,
                                               [&] { return std::to_string(churn.attempts()) + " strangers' attempts so far"; });
            churn.stop();
            CO_ASSERT_TRUE(co_await co_eventually([&] { return churn.stopped(); }, 5s));
            co_await shutdown_host(std::move(host));
        },
        120s);
}

std::vector<std::string> addresses(int count, bool one_network) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i)
        out.push_back(one_network ? "127.0.7." + std::to_string(i) : "127.0." + std::to_string(9 + i) + ".1");
    return out;
}

// Sixty-four addresses of one network: its attempts give way before anybody else's.
TEST(HostHandshakePlaces, ChurnFromOneNetworkKeepsNoClientFarAwayOut) {
    const auto why = in_private_network([] { churn_and_serve({"64 addresses of one network, 256 a second, 250 ms away", addresses(64, true), 256}); });
    RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

// Sixty-four addresses of as many networks: a client far away keeps its place for about its
// round trip, long enough to complete its handshake.
TEST(HostHandshakePlaces, ChurnFromManyNetworksKeepsNoClientFarAwayOut) {
    const auto why = in_private_network([] { churn_and_serve({"64 addresses of 64 networks, 256 a second, 250 ms away", addresses(64, false), 256}); });
    RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

}  // namespace
