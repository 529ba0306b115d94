// Handshakes between two loopback endpoints: mutual Ed25519 pinning, refusals seen as TLS alerts,
// ALPN, and one socket serving a server and a client connection at the same time.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "testing/co_assert.hpp"
#include "testing/net/private_network.hpp"
#include "testing/net/quic_loopback.hpp"

namespace ryn::net::quic {

using namespace ryn::testing;

namespace {

using namespace std::chrono_literals;
using asio::awaitable;

struct Pair {
    SelfSigned server_id = self_signed("host");
    SelfSigned client_id = self_signed("viewer");
    Pin server_pin{server_id.public_key};
    Pin client_pin{client_id.public_key};
};

// Accepts one attempt on `ep` and waits for its handshake.
awaitable<base::Result<ConnectionPtr, CloseReason>> accept_one(Endpoint& ep) {
    auto in = co_await ep.accept();
    if (!in) co_return base::Err{CloseReason{CloseKind::local, 0, "endpoint closed"}};
    auto conn = in->accept();
    if (!conn) co_return base::Err{CloseReason{CloseKind::local_error, 0, conn.error()}};
    auto st = co_await (*conn)->established();
    if (!st) co_return base::Err{st.error()};
    co_return *conn;
}

TEST(QuicHandshake, MutualPinningAcceptedAndStreamsCarryBytes) {
    Pair p;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(p.server_id, p.client_pin.verifier())));
        auto client = Endpoint::bind(io.get_executor(), loopback4());
        EXPECT_TRUE(server && client);
        auto conn = (*client)->connect((*server)->local_address(), client_config(p.client_id, p.server_pin.verifier()));
        EXPECT_TRUE(conn.has_value());
        auto accepted = co_await accept_one(**server);
        EXPECT_TRUE(accepted.has_value());
        auto est = co_await (*conn)->established();
        EXPECT_TRUE(est.has_value());
        EXPECT_EQ(*p.server_pin.calls, 1);
        EXPECT_EQ(*p.client_pin.calls, 1);

        // the server sees the client's certificate chain, the client the server's
        auto server_side = *accepted;
        EXPECT_EQ(server_side->peer_certificates().size(), 1u);
        EXPECT_EQ(server_side->peer_certificates()[0], p.client_id.credentials.certificate_der);
        EXPECT_EQ((*conn)->peer_certificates()[0], p.server_id.credentials.certificate_der);

        auto bi = co_await (*conn)->open_bi();
        EXPECT_TRUE(bi.has_value());
        std::vector<std::uint8_t> msg(100'000);
        for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
        EXPECT_TRUE((co_await bi->send.write_all(msg)).has_value());
        EXPECT_TRUE(bi->send.finish().has_value());
        if (auto r = (*conn)->close_reason()) ADD_FAILURE() << "client closed: " << r->describe() << " kind " << int(r->kind);
        if (auto r = server_side->close_reason()) ADD_FAILURE() << "server closed: " << r->describe();

        auto peer = co_await server_side->accept_bi();
        EXPECT_TRUE(peer.has_value());
        std::vector<std::uint8_t> got;
        std::uint8_t buf[4096];
        for (;;) {
            auto n = co_await peer->recv.read_some(buf);
            EXPECT_TRUE(n.has_value());
            if (!n || *n == 0) break;
            got.insert(got.end(), buf, buf + *n);
        }
        EXPECT_EQ(got, msg);
        // echo back a short answer
        const std::uint8_t answer[] = {1, 2, 3};
        EXPECT_TRUE((co_await peer->send.write_all(answer)).has_value());
        EXPECT_TRUE(peer->send.finish().has_value());
        auto n = co_await bi->recv.read_some(buf);
        EXPECT_TRUE(n.has_value());
        EXPECT_EQ(*n, 3u);
        EXPECT_TRUE((co_await bi->send.wait_acknowledged()).has_value());
    });
}

}  // namespace
}  // namespace ryn::net::quic

namespace ryn::net::quic {
namespace {

struct RefusalCase {
    const char* name;
    bool server_refuses;  // else the client refuses the server's certificate
};

class QuicRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused certificate ends the handshake with a TLS alert: the refusing side records a local
// transport error carrying its verifier's text, the refused side sees the alert as a transport
// close (0x100 + 42, bad_certificate).
TEST_P(QuicRefusal, RefusedCertificateIsSeenAsTlsAlertClose) {
    Pair p;
    SelfSigned stranger = self_signed("stranger");
    Pin wrong{stranger.public_key};
    bool server_refuses = GetParam().server_refuses;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = Endpoint::bind(io.get_executor(), loopback4(),
                                     server_options(server_config(p.server_id, server_refuses ? wrong.verifier() : p.client_pin.verifier())));
        auto client = Endpoint::bind(io.get_executor(), loopback4());
        auto conn = (*client)->connect((*server)->local_address(),
                                       client_config(p.client_id, server_refuses ? p.server_pin.verifier() : wrong.verifier()));
        auto in = co_await (*server)->accept();
        EXPECT_TRUE(in.has_value());
        auto sconn = in->accept();
        EXPECT_TRUE(sconn.has_value());
        auto client_result = co_await (*conn)->established();
        auto server_result = co_await (*sconn)->established();
        EXPECT_FALSE(client_result.has_value());
        EXPECT_FALSE(server_result.has_value());
        if (client_result.has_value() || server_result.has_value()) co_return;
        const CloseReason& refused = server_refuses ? client_result.error() : server_result.error();
        const CloseReason& refusing = server_refuses ? server_result.error() : client_result.error();
        EXPECT_EQ(refused.kind, CloseKind::transport) << refused.describe();
        EXPECT_TRUE(refused.is_tls_alert());
        EXPECT_EQ(refused.code, 0x12au);
        EXPECT_EQ(refusing.kind, CloseKind::local_error) << refusing.describe();
        EXPECT_EQ(refusing.code, 0x12au);
        EXPECT_EQ(refusing.reason, "pin mismatch");
    });
}

INSTANTIATE_TEST_SUITE_P(BothDirections, QuicRefusal,
                         ::testing::Values(RefusalCase{"server_refuses_client", true},
                                           RefusalCase{"client_refuses_server", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicHandshake, AlpnMustMatchWhenTheServerExpectsOne) {
    Pair p;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = Endpoint::bind(io.get_executor(), loopback4(),
                                     server_options(server_config(p.server_id, p.client_pin.verifier(), fast_settings(), {"ryn-rv/1"})));
        auto client = Endpoint::bind(io.get_executor(), loopback4());
        // matching protocol: negotiated on both sides
        auto good = (*client)->connect((*server)->local_address(),
                                       client_config(p.client_id, p.server_pin.verifier(), fast_settings(), {"ryn-rv/1"}));
        auto in = co_await (*server)->accept();
        auto sgood = in->accept();
        EXPECT_TRUE((co_await (*good)->established()).has_value());
        EXPECT_EQ((*good)->alpn(), std::optional<std::string>("ryn-rv/1"));
        EXPECT_EQ((*sgood)->alpn(), std::optional<std::string>("ryn-rv/1"));
        // another protocol: refused with no_application_protocol (alert 120)
        auto bad = (*client)->connect((*server)->local_address(),
                                      client_config(p.client_id, p.server_pin.verifier(), fast_settings(), {"other/1"}));
        auto in2 = co_await (*server)->accept();
        auto sbad = in2->accept();
        auto st = co_await (*bad)->established();
        EXPECT_FALSE(st.has_value());
        if (!st) {
            EXPECT_EQ(st.error().kind, CloseKind::transport);
            EXPECT_EQ(st.error().code, 0x100u + 120u);
        }
        // no protocol at all: refused the same way, and the server never completes it
        auto none = (*client)->connect((*server)->local_address(),
                                       client_config(p.client_id, p.server_pin.verifier(), fast_settings(), {}));
        auto in3 = co_await (*server)->accept();
        auto snone = in3->accept();
        auto st3 = co_await (*none)->established();
        EXPECT_FALSE(st3.has_value());
        if (!st3) {
            EXPECT_EQ(st3.error().kind, CloseKind::transport);
            EXPECT_EQ(st3.error().code, 0x100u + 120u);
        }
        EXPECT_FALSE((co_await (*snone)->established()).has_value());
    });
}

// One endpoint serves a viewer and at the same time holds a client connection to another
// server; closing the client connection leaves the served one working.
TEST(QuicHandshake, OneSocketCarriesServerAndClientConnections) {
    Pair p;
    SelfSigned other_id = self_signed("rendezvous");
    Pin other_pin{other_id.public_key};
    run([&](asio::io_context& io) -> awaitable<void> {
        auto host = Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(p.server_id, p.client_pin.verifier())));
        auto rendezvous = Endpoint::bind(io.get_executor(), loopback4(),
                                         server_options(server_config(other_id, p.server_pin.verifier())));
        auto viewer = Endpoint::bind(io.get_executor(), loopback4());

        auto outgoing = (*host)->connect((*rendezvous)->local_address(), client_config(p.server_id, other_pin.verifier()));
        auto rin = co_await (*rendezvous)->accept();
        auto rconn = rin->accept();
        EXPECT_TRUE((co_await (*outgoing)->established()).has_value());

        auto vconn = (*viewer)->connect((*host)->local_address(), client_config(p.client_id, p.server_pin.verifier()));
        auto hin = co_await (*host)->accept();
        auto served = hin->accept();
        EXPECT_TRUE((co_await (*vconn)->established()).has_value());
        EXPECT_EQ((*host)->connection_count(), 2u);

        (*outgoing)->close(0, "bitti");
        auto seen = co_await (*rconn)->closed();
        EXPECT_EQ(seen.kind, CloseKind::application);
        EXPECT_EQ(seen.reason, "bitti");

        auto bi = co_await (*vconn)->open_bi();
        const std::uint8_t hello[] = {'h', 'i'};
        EXPECT_TRUE((co_await bi->send.write_all(hello)).has_value());
        EXPECT_TRUE(bi->send.finish().has_value());
        auto acc = co_await (*served)->accept_bi();
        EXPECT_TRUE(acc.has_value());
        auto got = co_await read_to_end(acc->recv);
        EXPECT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), 2u);
        EXPECT_FALSE((*served)->close_reason().has_value());
    });
}

TEST(QuicHandshake, CloseCodeAndReasonReachThePeer) {
    Pair p;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(p.server_id, p.client_pin.verifier())));
        auto client = Endpoint::bind(io.get_executor(), loopback4());
        auto conn = (*client)->connect((*server)->local_address(), client_config(p.client_id, p.server_pin.verifier()));
        auto in = co_await (*server)->accept();
        auto sconn = in->accept();
        EXPECT_TRUE((co_await (*conn)->established()).has_value());
        EXPECT_TRUE((co_await (*sconn)->established()).has_value());
        EXPECT_FALSE((*conn)->close_reason().has_value());

        (*sconn)->close(12, "paylasim durduruldu");
        auto seen = co_await (*conn)->closed();
        EXPECT_EQ(seen.kind, CloseKind::application);
        EXPECT_EQ(seen.code, 12u);
        EXPECT_EQ(seen.reason, "paylasim durduruldu");
        EXPECT_EQ((*conn)->close_reason(), seen);
        EXPECT_EQ((*sconn)->close_reason()->kind, CloseKind::local);
        // streams of a closed connection fail as lost
        auto bi = co_await (*conn)->open_bi();
        EXPECT_FALSE(bi.has_value());
        // both sides eventually leave their endpoints
        co_await (*server)->wait_idle();
        co_await (*client)->wait_idle();
    });
}

TEST(QuicHandshake, EndpointCloseAllClosesEveryConnectionAndStopsAccepting) {
    Pair p;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(p.server_id, p.client_pin.verifier())));
        auto client = Endpoint::bind(io.get_executor(), loopback4());
        std::vector<ConnectionPtr> clients, served;
        for (int i = 0; i < 3; ++i) {
            auto c = (*client)->connect((*server)->local_address(), client_config(p.client_id, p.server_pin.verifier()));
            auto in = co_await (*server)->accept();
            served.push_back(*in->accept());
            EXPECT_TRUE((co_await (*c)->established()).has_value());
            clients.push_back(*c);
        }
        (*server)->close(12, "paylasim durduruldu");
        for (auto& c : clients) {
            auto r = co_await c->closed();
            EXPECT_EQ(r.kind, CloseKind::application);
            EXPECT_EQ(r.code, 12u);
        }
        EXPECT_FALSE((co_await (*server)->accept()).has_value());
        co_await (*server)->wait_idle();
    });
}

}  // namespace
}  // namespace ryn::net::quic

namespace ryn::net::quic {
namespace {

// The viewer's dual-stack IPv6 socket reaches an IPv4 host; a pure IPv6 pair works too.
TEST(QuicHandshake, Ipv6SocketsReachIpv4AndIpv6Hosts) {
    Pair p;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto v4_host = Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(p.server_id, p.client_pin.verifier())));
        auto dual = Endpoint::bind(io.get_executor(), {asio::ip::make_address("::ffff:127.0.0.1"), 0});
        EXPECT_TRUE(dual.has_value());
        if (!dual) co_return;
        auto c1 = (*dual)->connect((*v4_host)->local_address(), client_config(p.client_id, p.server_pin.verifier()));
        EXPECT_TRUE(c1.has_value());
        auto in1 = co_await (*v4_host)->accept();
        auto s1 = in1->accept();
        EXPECT_TRUE((co_await (*c1)->established()).has_value());
        EXPECT_TRUE((*s1)->remote_address().address().is_v4());

        auto v6_host = Endpoint::bind(io.get_executor(), {asio::ip::make_address("::1"), 0},
                                      server_options(server_config(p.server_id, p.client_pin.verifier())));
        auto v6_client = Endpoint::bind(io.get_executor(), {asio::ip::make_address("::1"), 0});
        if (!v6_host || !v6_client) co_return;  // no IPv6 loopback on this machine
        auto c2 = (*v6_client)->connect((*v6_host)->local_address(), client_config(p.client_id, p.server_pin.verifier()));
        auto in2 = co_await (*v6_host)->accept();
        auto s2 = in2->accept();
        EXPECT_TRUE((co_await (*c2)->established()).has_value());
        // an IPv4 socket cannot reach an IPv6 address: refused at once
        auto bad = (*v4_host)->connect((*v6_host)->local_address(), client_config(p.client_id, p.server_pin.verifier()));
        EXPECT_FALSE(bad.has_value());
    });
}

// Attempts beyond the pending limit are refused by the endpoint itself.
TEST(QuicHandshake, PendingAttemptsBeyondTheLimitAreRefused) {
    Pair p;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto opts = server_options(server_config(p.server_id, p.client_pin.verifier()));
        opts.max_pending_incoming = 1;
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), opts);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto cfg = client_config(p.client_id, p.server_pin.verifier());
        auto first = *client->connect(server->local_address(), cfg);
        co_await sleep_for(std::chrono::milliseconds(20));  // the first attempt is now pending
        auto second = *client->connect(server->local_address(), cfg);
        auto st = co_await second->established();
        EXPECT_FALSE(st.has_value());
        if (!st) {
            EXPECT_EQ(st.error().code, kConnectionRefused);
        }
        auto in = co_await server->accept();
        auto conn = in->accept();
        EXPECT_TRUE((co_await first->established()).has_value());
    });
}

// A client that answers the Retry tells its round trip: the time from the Retry to the answer, on
// the endpoint's token clock. An attempt that did not go through a Retry tells none.
TEST(QuicHandshake, TheAnswerToARetryTellsTheClientsRoundTrip) {
    Pair p;
    run([&](asio::io_context& io) -> awaitable<void> {
        std::chrono::nanoseconds now = std::chrono::hours(5);
        auto opts = server_options(server_config(p.server_id, p.client_pin.verifier()));
        opts.token_clock = [&now] { return now; };
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), opts);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto attempt = *client->connect(server->local_address(), client_config(p.client_id, p.server_pin.verifier()));
        auto first = co_await server->accept();
        EXPECT_FALSE(first->retry_round_trip().has_value());
        EXPECT_TRUE(first->retry().has_value());
        now += std::chrono::milliseconds(250);  // before the answer is read: same thread, no suspension
        auto in = co_await next_validated(*server);
        CO_ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->retry_round_trip(), std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(250)));
        auto conn = in->accept();
        EXPECT_TRUE((co_await attempt->established()).has_value());
        attempt->close(0, {});
    });
}

// An attempt closed the moment it is accepted, before the connection has read the client's
// first packet (so before it has keys): closing the connection itself, or the whole endpoint.
// Neither may bring the process down; the client is simply not answered.
TEST(QuicHandshake, AConnectionClosedBeforeItReadAnythingEndsQuietly) {
    Pair p;
    for (const bool whole_endpoint : {false, true}) {
        SCOPED_TRACE(whole_endpoint ? "endpoint closed" : "connection closed");
        run([&](asio::io_context& io) -> awaitable<void> {
            auto server =
                *Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(p.server_id, p.client_pin.verifier())));
            auto client = *Endpoint::bind(io.get_executor(), loopback4());
            auto attempt = *client->connect(server->local_address(), client_config(p.client_id, p.server_pin.verifier()));
            // As a host under load does: the client proves its address first.
            auto first = co_await server->accept();
            EXPECT_TRUE(first->retry().has_value());
            auto in = co_await next_validated(*server);
            CO_ASSERT_TRUE(in.has_value());
            auto conn = in->accept();
            EXPECT_TRUE(conn.has_value());
            if (!conn) co_return;
            // Same thread, no suspension: the packets the attempt brought are not read yet.
            if (whole_endpoint) server->close(0, "kapandı");
            else (*conn)->close(0, "kapandı");
            const CloseReason why = co_await (*conn)->closed();
            EXPECT_EQ(why.kind, CloseKind::local);
            attempt->close(0, {});
        });
    }
}

// Between one client and the server: passes every datagram both ways and keeps the client's
// latest, to send it to the server once more, as a copy that arrives late would.
struct ReplayPath {
    asio::ip::udp::socket front;
    asio::ip::udp::socket back;
    asio::ip::udp::endpoint server;
    asio::ip::udp::endpoint client;
    std::vector<std::uint8_t> latest;

    ReplayPath(asio::io_context& io, asio::ip::udp::endpoint to)
        : front(io, loopback4()), back(io, loopback4()), server(std::move(to)) {
        asio::co_spawn(io, pass(front, true), asio::detached);
        asio::co_spawn(io, pass(back, false), asio::detached);
    }
    ~ReplayPath() {
        front.close();
        back.close();
    }
    awaitable<void> pass(asio::ip::udp::socket& from, bool from_client) {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            asio::ip::udp::endpoint sender;
            auto [ec, n] = co_await from.async_receive_from(asio::buffer(buf), sender, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (from_client) {
                client = sender;
                latest.assign(buf.begin(), buf.begin() + static_cast<long>(n));
                (void)co_await back.async_send_to(asio::buffer(buf.data(), n), server, asio::experimental::as_tuple(asio::use_awaitable));
            } else {
                (void)co_await front.async_send_to(asio::buffer(buf.data(), n), client, asio::experimental::as_tuple(asio::use_awaitable));
            }
        }
    }
    awaitable<void> replay() {
        (void)co_await back.async_send_to(asio::buffer(latest), server, asio::experimental::as_tuple(asio::use_awaitable));
    }
};

// A client's answer to a Retry that arrives again after its attempt was decided (refused, or
// accepted and closed before its handshake ended, which keeps no closing period) is refused
// again: it opens no second attempt in the name of a client that has been told no.
TEST(QuicHandshake, ALateCopyOfTheAnswerToARetryOpensNoSecondAttempt) {
    Pair p;
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "accepted, then closed");
        run([&](asio::io_context& io) -> awaitable<void> {
            auto server =
                *Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(p.server_id, p.client_pin.verifier())));
            auto client = *Endpoint::bind(io.get_executor(), loopback4());
            ReplayPath path(io, server->local_address());
            auto attempt = *client->connect(path.front.local_endpoint(), client_config(p.client_id, p.server_pin.verifier()));
            auto first = co_await server->accept();
            EXPECT_TRUE(first->retry().has_value());
            auto in = co_await next_validated(*server);
            CO_ASSERT_TRUE(in.has_value());
            ConnectionPtr conn;
            if (refused) {
                in->refuse();
                auto st = co_await attempt->established();
                EXPECT_FALSE(st.has_value());
            } else {
                auto accepted = in->accept();
                CO_ASSERT_TRUE(accepted.has_value());
                conn = *accepted;
                conn->close(0, "kapandı");  // before it read the client's packets
                (void)co_await conn->closed();
            }
            const auto late_before = server->stats().late_retry_answers;
            co_await path.replay();
            while (server->stats().late_retry_answers == late_before) co_await sleep_for(5ms);
            EXPECT_EQ(server->stats().attempts_waiting, 0u);
            attempt->close(0, {});
        });
    }
}

// With every place for undecided attempts taken by one address, another address is not shut
// out: its first Initial is asked to prove the address (a Retry, nothing kept), and once proved
// it pushes out the oldest attempt of the address holding them all, which is refused.
TEST(QuicHandshake, AFullPendingTableMakesRoomForAnotherAddressThatProvesItself) {
    Pair p;
    const auto why = in_private_network([&] {
        run([&](asio::io_context& io) -> awaitable<void> {
            auto opts = server_options(server_config(p.server_id, p.client_pin.verifier()));
            opts.max_pending_incoming = 2;
            auto server = *Endpoint::bind(io.get_executor(), loopback4(), opts);
            const auto at = [&](const char* ip) {
                return *Endpoint::bind(io.get_executor(), {asio::ip::make_address(ip), 0});
            };
            auto holder = at("127.0.0.10");
            auto other = at("127.0.0.20");
            auto cfg = client_config(p.client_id, p.server_pin.verifier());
            auto first = *holder->connect(server->local_address(), cfg);
            auto second = *holder->connect(server->local_address(), cfg);
            while (server->stats().attempts_waiting < 2) co_await sleep_for(5ms);
            auto newcomer = *other->connect(server->local_address(), cfg);
            // Nobody accepts yet: the table stays full until the newcomer has pushed one out.
            while (server->stats().attempts_pushed_out == 0) co_await sleep_for(5ms);
            EXPECT_EQ(server->stats().attempts_asked_to_retry, 1u);
            // The two left are the newcomer's and the holder's second.
            auto a = co_await accept_one(*server);
            auto b = co_await accept_one(*server);
            EXPECT_TRUE(a.has_value() && b.has_value());
            auto refused = co_await first->established();
            EXPECT_FALSE(refused.has_value());
            if (!refused) {
                EXPECT_EQ(refused.error().code, kConnectionRefused);
            }
            EXPECT_TRUE((co_await second->established()).has_value());
            EXPECT_TRUE((co_await newcomer->established()).has_value());
        });
    });
    RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why);
}

}  // namespace
}  // namespace ryn::net::quic
