// Strangers holding every handshake place of a real host: each address answers the Retry, completes
// its handshakes (or sends a few bytes of a Hello) and then stays silent, and starts again as soon as
// an attempt of its own ends. The host's known device and a new viewer with the access code are
// served all the same. Addresses other than 127.0.0.1 live in a private network of the test's own.

#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <iostream>

#include "identity/access_code.hpp"
#include "testing/co_assert.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/host_session_fakes.hpp"
#include "testing/net/private_network.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::host;
using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

struct Attackers {
    std::vector<net::quic::EndpointPtr> endpoints;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> handshakes{0};
};

// One place held again and again from `ep`: handshake, then silence (or three bytes of a Hello)
// until the host ends the attempt; then at once the next.
asio::awaitable<void> hold_place(net::quic::EndpointPtr ep, SocketAddress host, identity::trust::ClientConfigPtr cfg,
                                 Attackers& a, bool partial_hello) {
    while (!a.stop) {
        auto conn = ep->connect(host, cfg);
        if (!conn) co_return;  // the endpoint is closed: the attack is over
        if (!(co_await (*conn)->established())) {
            // Refused: try again a second later, as a client told CONNECTION_REFUSED would. (A
            // raw flood of Initials fills the endpoint's queue of undecided attempts instead,
            // which is the QUIC layer's own bound.)
            co_await sleep_for(1s);
            continue;
        }
        ++a.handshakes;
        std::optional<net::quic::BiStream> stream;  // kept open while the attempt lasts
        if (partial_hello) {
            auto bi = co_await (*conn)->open_bi();
            if (bi) {
                stream = std::move(*bi);
                const std::uint8_t three[3] = {0, 0, 0};
                const std::span<const std::uint8_t> bytes(three, 3);
                (void)co_await net::framing::send_frame_bytes(stream->send, bytes);
            }
        }
        (void)co_await (*conn)->closed();
    }
}

// A viewer that, refused with "Biraz sonra tekrar deneyin", tries again as its user would, at most
// `max_tries` times; each admitted session is left at once.
struct Admission {
    bool in = false;
    int tries = 0;
    std::string last_refusal;
    std::chrono::duration<double, std::milli> took{};

    std::string figures() const {
        return std::string(in ? "admitted" : "REFUSED") + " in " + std::to_string(took.count()) + " ms, try " +
               std::to_string(tries) + (last_refusal.empty() ? "" : " (refused before: " + last_refusal + ")");
    }
};

asio::awaitable<Admission> until_admitted(net::quic::EndpointPtr ep, SocketAddress host, const identity::DeviceIdentity& id,
                                          int max_tries) {
    Admission r;
    const auto t0 = std::chrono::steady_clock::now();
    while (!r.in && r.tries < max_tries) {
        ++r.tries;
        // Only the last try's failed handshake fails the test: the earlier ones may give way.
        auto v = co_await raw_viewer(ep, host, id, hello("123456"), {}, r.tries < max_tries);
        r.in = v.reply && std::holds_alternative<wire::HelloAck>(*v.reply);
        if (!r.in && v.close) r.last_refusal = v.close->describe();
        if (v.conn) {
            v.conn->close(0, "bitti");
            (void)co_await v.conn->closed();
        }
    }
    r.took = std::chrono::steady_clock::now() - t0;
    co_return r;
}

struct Case {
    const char* name;
    int addresses;
    bool partial_hello;
};

// The three known-device admissions and the new viewer's, each from the connect to the HelloAck.
void attack_and_serve(const Case& c) {
    SCOPED_TRACE(c.name);
    run_loopback(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            const auto host_id = make_identity(1);
            const auto owner = make_identity(2);
            const auto newcomer = make_identity(3);
            auto consent = std::make_shared<ScriptedConsent>(std::uint8_t{0});
            HostConfig cfg;
            cfg.host_name = "Ofis";
            cfg.bind_addr = SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
            cfg.events = HostEventChannel::create(io.get_executor(), 256);
            cfg.pin_hash = *identity::make_pin_hash("123456");
            cfg.known_devices = {identity::fingerprint_of_key(owner.public_key())};
            auto started = co_await start_host(std::move(cfg), host_id, consent);
            CO_ASSERT_TRUE(started.has_value());
            auto host = std::move(*started);
            const auto& slots = host->shared->handshake_slots();

            const auto attack_began = std::chrono::steady_clock::now();
            Attackers attackers;
            for (int i = 0; i < c.addresses; ++i) {
                const auto from = asio::ip::make_address_v4(0x7f000000u + 10u + static_cast<std::uint32_t>(i));
                auto ep = net::quic::Endpoint::bind(io.get_executor(), SocketAddress(from, 0));
                CO_ASSERT_TRUE(ep.has_value());
                attackers.endpoints.push_back(*ep);
                const auto stranger = make_identity(static_cast<std::uint8_t>(100 + i));
                auto client = identity::trust::build_viewer_client_config(
                    stranger, std::make_shared<identity::trust::PinnedServerVerifier>(std::nullopt), 10ms);
                CO_ASSERT_TRUE(client.has_value());
                for (int k = 0; k < 4; ++k)
                    asio::co_spawn(io, hold_place(*ep, host->local_addr, *client, attackers, c.partial_hello), asio::detached);
            }
            // Every place is held before anyone else comes.
            while (slots.total() < slots.max_total() || attackers.handshakes < slots.max_total()) co_await sleep_for(5ms);
            std::cout << "[ figures ] " << c.name << ": every place held" << std::endl;

            auto viewer_ep = net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
            CO_ASSERT_TRUE(viewer_ep.has_value());
            // A known device is proven by its key, which the host reads once the handshake is
            // complete: from then on it never gives way. Before that it cannot be told from the
            // strangers, and here they share its /24, so on a host starved of CPU (the sanitizer
            // build beside other tests) its attempt may give way once, in its handshake, with
            // "Biraz sonra tekrar deneyin"; its next try gets in. Locked out would be never.
            for (int round = 0; round < 3; ++round) {
                const auto r = co_await until_admitted(*viewer_ep, host->local_addr, owner, 3);
                EXPECT_TRUE(r.in) << "known device, round " << round << ", after " << r.tries << " tries; last: " << r.last_refusal;
                std::cout << "[ figures ] " << c.name << ": known device " << r.figures() << " (round " << round + 1
                          << ", " << attackers.handshakes.load() << " strangers' handshakes so far, "
                          << slots.given_way() << " gave way)" << std::endl;
                // The place the session had is taken by a stranger again before the next round.
                while (slots.total() < slots.max_total()) co_await sleep_for(2ms);
            }
            {
                // A viewer the host does not know yet has proved nothing until its Hello is read,
                // so on a host starved of CPU its attempt may give way like a stranger's; told so
                // ("Biraz sonra tekrar deneyin"), its user tries again. It must get in within a
                // few tries (one on a host with CPU to spare; five were seen in the sanitizer
                // build beside other tests).
                const auto r = co_await until_admitted(*viewer_ep, host->local_addr, newcomer, 10);
                EXPECT_TRUE(r.in) << "new viewer with the code, after " << r.tries << " tries; last: " << r.last_refusal;
                std::cout << "[ figures ] " << c.name << ": new viewer with the code " << r.figures() << std::endl;
            }

            // Each stranger's refusals came summed, one report per source for each span of the
            // summing window the attack lasted (however long the machine made it last): far fewer
            // reports than attempts that gave way.
            const auto lasted = std::chrono::steady_clock::now() - attack_began;
            const auto windows = static_cast<std::uint64_t>(lasted / std::chrono::seconds(10)) + 2;
            std::uint64_t reports = 0, summed = 0;
            for (auto& e : drain_events(*host->shared->config().events))
                if (auto* r = std::get_if<event::Refused>(&e.what); r && !r->peer) {
                    ++reports;
                    summed += r->count;
                }
            // (The new viewer's own address is one source more.)
            EXPECT_LE(reports, static_cast<std::uint64_t>(c.addresses + 1) * windows);
            std::cout << "[ figures ] " << c.name << ": " << slots.given_way() << " attempts gave way, " << reports
                      << " refusal reports standing for " << summed << std::endl;

            // The host stops in the middle of the attack: it closes the strangers' attempts,
            // some in their handshake and some accepted a moment ago, and their loops end with it.
            attackers.stop = true;
            co_await shutdown_host(std::move(host));
        },
        // A hang's bound: up to nineteen tries of several seconds each on a loaded sanitizer build.
        180s);
}

void run_case(const Case& c) {
    const auto why = in_private_network([&] { attack_and_serve(c); });
    RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

// Eight addresses hold all 32 places (four each), silent after the handshake or with three bytes
// of a Hello.
TEST(HostHandshakeFlood, EightAddressesHoldingSilentHandshakes) { run_case({"8 addresses, silent", 8, false}); }
TEST(HostHandshakeFlood, EightAddressesHoldingThreeBytesOfAHello) { run_case({"8 addresses, three bytes of a Hello", 8, true}); }
// Sixty-four addresses, twice as many as there are places: every address that holds none may
// take a place, so the places turn over as fast as the host completes handshakes.
TEST(HostHandshakeFlood, SixtyFourAddressesHoldingSilentHandshakes) { run_case({"64 addresses, silent", 64, false}); }

}  // namespace
