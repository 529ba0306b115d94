// What an endpoint keeps for its connections: the index that finds a connection by its peer's
// address (strangers' datagrams must not cost a look at every connection), the stateless resets it
// answers strangers with, the connection states that must all go once their connections have, the
// memory given back after a burst, and the send bytes a peer can make it hold by leaving reset
// streams open.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "net/framing/framing.hpp"
#include "testing/co_assert.hpp"
#include "testing/eventually.hpp"
#include "testing/net/quic_loopback.hpp"
#include "testing/net/retry_only_path.hpp"

namespace ryn::net::quic {

using namespace ryn::testing;

namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using ryn::testing::co_eventually;
using udp = asio::ip::udp;

struct ServerRig : PinnedPeers {
    EndpointOptions server_opts;

    EndpointPtr bind_server(asio::io_context& io) {
        server_opts.server = server_cfg();
        return *Endpoint::bind(io.get_executor(), loopback4(), server_opts);
    }

    // One connection from `client` to `to` (the server or a relay in front of it), both ends established.
    awaitable<std::pair<ConnectionPtr, ConnectionPtr>> connect(Endpoint& server, Endpoint& client, udp::endpoint to) {
        auto c = *client.connect(to, client_cfg());
        auto in = co_await server.accept();
        auto s = *in->accept();
        EXPECT_TRUE((co_await c->established()).has_value());
        EXPECT_TRUE((co_await s->established()).has_value());
        co_return std::pair{c, s};
    }
};

// A short-header datagram of a connection ID nobody issued, long enough to earn a stateless reset.
std::vector<std::uint8_t> stray_datagram() {
    std::vector<std::uint8_t> d(80);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 37 + 11);
    d[0] = static_cast<std::uint8_t>(0x40 | (d[0] & 0x3f));
    return d;
}

// Sends one stray datagram with `send` and tells whether `server` answered it with a stateless
// reset (an unknown address) rather than handing it to a connection of that address.
template <class Send>
awaitable<bool> answered_with_reset(Endpoint& server, Send send) {
    const auto before = server.stats();
    co_await send(stray_datagram(), server.local_address());
    // Both counts move under one hold of the endpoint's lock.
    EXPECT_TRUE(co_await co_eventually([&] { return server.stats().unknown_datagrams > before.unknown_datagrams; }));
    co_return server.stats().stateless_resets_sent > before.stateless_resets_sent;
}

auto from_socket(udp::socket& s) {
    return [&s](std::vector<std::uint8_t> d, udp::endpoint to) -> awaitable<void> {
        co_await s.async_send_to(asio::buffer(d), to, asio::use_awaitable);
    };
}

auto from_endpoint(Endpoint& ep) {
    return [&ep](std::vector<std::uint8_t> d, udp::endpoint to) -> awaitable<void> {
        EXPECT_FALSE(co_await ep.send_datagram(to, d));
    };
}

// ---------------------------------------------------------------- the address index

TEST(EndpointAddressIndex, APeersStrayDatagramsGoToItsConnectionsAndAStrangersGetAReset) {
    ServerRig rig;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = rig.bind_server(io);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto [c1, s1] = co_await rig.connect(*server, *client, server->local_address());
        auto [c2, s2] = co_await rig.connect(*server, *client, server->local_address());
        udp::socket stranger(io, loopback4());

        EXPECT_TRUE(co_await answered_with_reset(*server, from_socket(stranger)));
        EXPECT_FALSE(co_await answered_with_reset(*server, from_endpoint(*client)));

        // Two connections share the client's address: the one that stays is still found.
        c1->close(0, "bitti");
        c1.reset();
        s1.reset();
        CO_ASSERT_TRUE(co_await co_eventually([&] { return server->stats().connection_states == 1; }));
        EXPECT_FALSE(co_await answered_with_reset(*server, from_endpoint(*client)));

        // Once the last has gone (its state freed), the address is a stranger's again; a stale
        // entry would be read after it was freed.
        c2->close(0, "bitti");
        c2.reset();
        s2.reset();
        CO_ASSERT_TRUE(co_await co_eventually([&] { return server->stats().connection_states == 0; }));
        EXPECT_TRUE(co_await answered_with_reset(*server, from_endpoint(*client)));
        EXPECT_EQ(server->stats().connections, 0u);
    });
}

// A connection in its closing or draining period has ended: a stray datagram from its peer's
// address is a stranger's and earns a reset, and the ended connection never takes it. Where the
// period ends before the datagram is read (a slow machine), the case is tried again.
TEST(EndpointAddressIndex, ADatagramFromTheAddressOfAClosingOrDrainingConnectionIsAStrangers) {
    for (bool server_closes : {true, false}) {
        SCOPED_TRACE(server_closes ? "closing: the server closed" : "draining: the client closed");
        ServerRig rig;
        run([&](asio::io_context& io) -> awaitable<void> {
            auto server = rig.bind_server(io);
            auto client = *Endpoint::bind(io.get_executor(), loopback4());
            bool read_while_ending = false;
            for (int attempt = 0; attempt < 5 && !read_while_ending; ++attempt) {
                CO_ASSERT_TRUE(co_await co_eventually([&] { return server->stats().connections == 0; }));
                auto [c, s] = co_await rig.connect(*server, *client, server->local_address());
                if (server_closes) {
                    s->close(0, "bitti");
                } else {
                    c->close(0, "bitti");
                    CO_ASSERT_TRUE(co_await co_eventually([&server_side = s] { return server_side->close_reason().has_value(); }));
                }
                const bool reset = co_await answered_with_reset(*server, from_endpoint(*client));
                read_while_ending = server->stats().connections == 1;  // its period had not ended yet
                if (read_while_ending) {
                    EXPECT_TRUE(reset) << "the ended connection took the datagram";
                }
            }
            EXPECT_TRUE(read_while_ending) << "no datagram arrived within a closing period";
        });
    }
}

// A server connection closed before its handshake completed keeps no closing period: its state
// goes at once (under a flood of strangers' attempts, periods of seconds each would hold
// thousands of them). The client's first Initial reaches the server; nothing the server sends
// reaches the client.
TEST(EndpointConnectionStates, AServerConnectionClosedBeforeItsHandshakeCompletedGoesAtOnce) {
    ServerRig rig;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = rig.bind_server(io);
        RetryOnlyPath path(server->local_address());
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto c = *client->connect(path.address(), rig.client_cfg());
        auto in = co_await server->accept();
        auto s = *in->accept();
        // It read the client's Initial and answered (the answer goes nowhere).
        CO_ASSERT_TRUE(co_await co_eventually([&] { return s->stats().packets_sent > 0; }));
        EXPECT_EQ(server->stats().connections, 1u);
        s->close(0, "yer yok");
        EXPECT_EQ(server->stats().connections, 0u) << "the connection kept a closing period";
        c->close(0, {});
    });
}

// Relays a client's datagrams to a server; its socket towards the server can be swapped for a new
// one, as a NAT does when it rebinds.
class RebindingRelay : public std::enable_shared_from_this<RebindingRelay> {
public:
    RebindingRelay(asio::io_context& io, udp::endpoint server) : io_(io), front_(io, loopback4()), server_(server) {}

    udp::endpoint address() const { return front_.local_endpoint(); }
    udp::socket& back(std::size_t i) { return *backs_.at(i); }

    void start() {
        auto self = shared_from_this();
        asio::co_spawn(io_, [self]() { return self->client_to_server(); }, asio::detached);
        add_port();
    }
    // Opens the next port the client's datagrams may leave from (the server's answers to it
    // reach the client too); they go on leaving from the current one.
    void add_port() {
        auto s = std::make_shared<udp::socket>(io_, loopback4());
        backs_.push_back(s);
        auto self = shared_from_this();
        asio::co_spawn(io_, [self, s]() { return self->server_to_client(s); }, asio::detached);
    }
    // From now on the client's datagrams leave from the newest port. The first goes out with
    // `follower` right behind it, both before this thread does anything else: the server reads
    // them in one go, before any timer of its own runs.
    void move_to_newest_port(std::vector<std::uint8_t> follower) {
        active_ = backs_.size() - 1;
        follower_ = std::move(follower);
    }
    void stop() {
        asio::error_code ec;
        front_.close(ec);
        for (auto& s : backs_) s->close(ec);
    }

private:
    awaitable<void> client_to_server() {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
            if (!front_.is_open()) co_return;
            if (ec) continue;
            client_ = from;
            auto back = backs_.at(active_);
            asio::error_code sent;
            back->send_to(asio::buffer(buf.data(), n), server_, 0, sent);
            if (!follower_.empty()) {
                back->send_to(asio::buffer(follower_), server_, 0, sent);
                follower_.clear();
            }
        }
    }
    awaitable<void> server_to_client(std::shared_ptr<udp::socket> s) {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
            if (!s->is_open() || !front_.is_open()) co_return;
            if (ec || client_.port() == 0) continue;
            co_await front_.async_send_to(asio::buffer(buf.data(), n), client_,
                                          asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    asio::io_context& io_;
    udp::socket front_;
    std::vector<std::shared_ptr<udp::socket>> backs_;
    udp::endpoint server_, client_;
    std::size_t active_ = 0;
    std::vector<std::uint8_t> follower_;
};

TEST(EndpointAddressIndex, FollowsTheConnectionWhenItsPeerMovesToAnotherAddress) {
    ServerRig rig;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = rig.bind_server(io);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto relay = std::make_shared<RebindingRelay>(io, server->local_address());
        relay->start();
        auto [c, s] = co_await rig.connect(*server, *client, relay->address());
        const auto old_address = relay->back(0).local_endpoint();
        EXPECT_EQ(s->remote_address(), old_address);
        EXPECT_FALSE(co_await answered_with_reset(*server, from_socket(relay->back(0))));

        relay->add_port();
        EXPECT_TRUE(co_await answered_with_reset(*server, from_socket(relay->back(1))));  // not the peer yet
        // The client's next packets come from the new port: the server moves the connection there
        // as it reads the first of them. A stray datagram read right behind it, before any timer of
        // the connection has run, already finds the connection at its new address.
        const auto before = server->stats();
        relay->move_to_newest_port(stray_datagram());
        auto bi = co_await c->open_bi();
        CO_ASSERT_TRUE(bi.has_value());
        const std::uint8_t word[] = {'t', 'a', 's', 'i', 'n', 'd', 'i'};
        EXPECT_TRUE((co_await bi->send.write_all(word)).has_value());
        EXPECT_TRUE(bi->send.finish().has_value());
        auto at_server = co_await within(s->accept_bi(), 5000ms);
        CO_ASSERT_TRUE(at_server && at_server->has_value());
        auto got = co_await read_to_end((*at_server)->recv);
        EXPECT_TRUE(got.has_value());
        CO_ASSERT_TRUE(co_await co_eventually([&] { return server->stats().unknown_datagrams > before.unknown_datagrams; }));
        EXPECT_EQ(server->stats().stateless_resets_sent, before.stateless_resets_sent)
            << "the datagram right behind the peer's first from its new address was taken for a stranger's";
        EXPECT_EQ(s->remote_address(), relay->back(1).local_endpoint());

        EXPECT_FALSE(co_await answered_with_reset(*server, from_socket(relay->back(1))));
        EXPECT_TRUE(co_await answered_with_reset(*server, from_socket(relay->back(0))));
        c->close(0, "bitti");
        co_await sleep_for(20ms);
        relay->stop();
    });
}

// ---------------------------------------------------------------- stateless resets

// A flood of stray datagrams earns at most 100 stateless resets a second, however many arrive:
// an endpoint must not answer every stranger's datagram with one of its own.
TEST(EndpointStatelessResets, AFloodOfStrayDatagramsEarnsAtMostAHundredResetsASecond) {
    constexpr std::uint64_t kPerSecond = 100;
    constexpr std::uint64_t kFlood = 600;
    ServerRig rig;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = rig.bind_server(io);
        udp::socket stranger(io, loopback4());
        const auto before = server->stats();
        const auto start = std::chrono::steady_clock::now();
        const auto stray = stray_datagram();
        for (std::uint64_t i = 0; i < kFlood; ++i) stranger.send_to(asio::buffer(stray), server->local_address());
        CO_ASSERT_TRUE(co_await co_eventually(
            [&] { return server->stats().unknown_datagrams - before.unknown_datagrams == kFlood; }));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        // Each second the flood went on may start a new allowance.
        const std::uint64_t allowed = kPerSecond * (static_cast<std::uint64_t>(seconds.count()) + 1);
        const std::uint64_t resets = server->stats().stateless_resets_sent - before.stateless_resets_sent;
        EXPECT_GE(resets, kPerSecond);  // the first second's allowance is used up
        EXPECT_LE(resets, allowed) << kFlood << " datagrams in " << seconds.count() << " s";
    });
}

// ---------------------------------------------------------------- connection states and memory

// Every connection's state goes once the connection has ended and its handles are dropped, however
// it ended, and after a burst of a few hundred the endpoint hands the freed memory back. A burst of
// closes loses some close packets, whose connections then end by the idle time-out: a short one
// (with keep-alive holding the connections while the others are set up) ends them within seconds
// of the burst however loaded the machine is.
TEST(EndpointMemory, EveryClosedConnectionsStateIsFreedAndTheMemoryGoesBackAfterABurst) {
    constexpr int kConnections = 300;
    constexpr auto kIdle = 3000ms;
    ServerRig rig;
    rig.server_opts.max_pending_incoming = kConnections;
    for (auto* t : {&rig.server_settings, &rig.client_settings}) {
        t->max_idle_timeout = kIdle;
        t->keep_alive_interval = kIdle / 4;
    }
    run(
        [&](asio::io_context& io) -> awaitable<void> {
            auto server = rig.bind_server(io);
            auto client = *Endpoint::bind(io.get_executor(), loopback4());
            std::vector<ConnectionPtr> clients, servers;
            // A few handshakes at a time, each well within the idle time-out however slow the machine.
            constexpr int kWave = 10;
            for (int wave = 0; wave < kConnections; wave += kWave) {
                for (int i = 0; i < kWave; ++i) clients.push_back(*client->connect(server->local_address(), rig.client_cfg()));
                for (int i = 0; i < kWave; ++i) {
                    auto in = co_await server->accept();
                    CO_ASSERT_TRUE(in.has_value());
                    servers.push_back(*in->accept());
                }
                for (std::size_t i = static_cast<std::size_t>(wave); i < clients.size(); ++i) {
                    auto st = co_await clients[i]->established();
                    EXPECT_TRUE(st.has_value()) << st.error().describe();
                }
            }
            EXPECT_EQ(server->stats().connections, static_cast<std::size_t>(kConnections));
            // Some carry a stream with data still unacknowledged when they close.
            std::vector<SendStream> streams;
            const std::vector<std::uint8_t> data(100'000, 5);
            for (std::size_t i = 0; i < servers.size(); i += 10) {
                auto uni = co_await servers[i]->open_uni();
                CO_ASSERT_TRUE(uni.has_value());
                EXPECT_TRUE((co_await uni->write_all(data)).has_value());
                streams.push_back(std::move(*uni));
            }
            // Closed by either side, or abandoned by dropping the last handle.
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (i % 3 == 0) clients[i]->close(0, "bitti");
                if (i % 3 == 1) servers[i]->close(0, "bitti");
            }
            clients.clear();
            servers.clear();
            streams.clear();
            // The last of them ends an idle time-out after the burst, or a closing period, which a
            // loaded machine's long round trips stretch; both together stay well within the bound.
            CO_ASSERT_TRUE(co_await co_eventually([&] { return server->stats().connection_states == 0; }, 10 * kIdle));
            CO_ASSERT_TRUE(co_await co_eventually([&] { return client->stats().connection_states == 0; }, 10 * kIdle));
            EXPECT_EQ(server->stats().connections, 0u);
            EXPECT_GE(server->stats().memory_returns, 1u);
        },
        std::chrono::seconds(120));
}

// ---------------------------------------------------------------- send bytes a peer can pin

// A stream the client opens with a one-byte request (which makes it known to the server), as
// both ends see it.
awaitable<std::pair<std::optional<BiStream>, std::optional<BiStream>>> request_stream(Connection& client,
                                                                                      Connection& server) {
    auto bi = co_await client.open_bi();
    if (!bi) co_return std::pair{std::nullopt, std::nullopt};
    const std::uint8_t request[] = {1};
    EXPECT_TRUE((co_await bi->send.write_all(request)).has_value());
    auto acc = co_await server.accept_bi();
    if (!acc) co_return std::pair{std::move(*bi), std::nullopt};
    co_return std::pair{std::move(*bi), std::move(*acc)};
}

// Bytes a reset drops stay until the transport closes the stream, which needs the peer to end its
// own half. A peer that never does must not make the host hold a window's worth per stream: what
// such streams hold shares the send window with what waits for acknowledgement.
TEST(EndpointMemory, BytesOfResetStreamsThePeerNeverClosesStayWithinOneSendWindow) {
    constexpr std::uint64_t kWindow = 1u << 20;
    for (bool peer_stops : {false, true}) {
        SCOPED_TRACE(peer_stops ? "the peer stops reading" : "the host resets");
        ServerRig rig;
        rig.server_settings.send_window = kWindow;
        rig.client_settings.stream_receive_window = 65'536;  // most of what the host writes stays unsent
        run([&](asio::io_context& io) -> awaitable<void> {
            auto server = rig.bind_server(io);
            auto client = *Endpoint::bind(io.get_executor(), loopback4());
            auto [c, s] = co_await rig.connect(*server, *client, server->local_address());
            const std::vector<std::uint8_t> big(kWindow, 7);
            std::vector<BiStream> peer_side, host_side;  // the peer never finishes its halves
            for (int round = 0; round < 4; ++round) {
                auto [bi, acc] = co_await request_stream(*c, *s);
                CO_ASSERT_TRUE(bi && acc);
                // The first round fills the window; later ones wait for room that never comes.
                (void)co_await within(acc->send.write_all(big), 300ms);
                if (peer_stops) {
                    EXPECT_TRUE(bi->recv.stop(5).has_value());
                    co_await sleep_for(100ms);  // the stop arrives and the host drops the data
                } else {
                    EXPECT_TRUE(acc->send.reset(3).has_value());
                }
                peer_side.push_back(std::move(*bi));
                host_side.push_back(std::move(*acc));
                EXPECT_LE(s->stats().send_buffered, kWindow) << "round " << round;
            }
            EXPECT_GT(s->stats().send_buffered, 0u);

            // The peer ends its halves: the streams close, their bytes go, and writes go on.
            for (auto& p : peer_side) EXPECT_TRUE(p.send.finish().has_value());
            CO_ASSERT_TRUE(co_await co_eventually([&host = s] { return host->stats().send_buffered == 0; }));
            auto [bi, acc] = co_await request_stream(*c, *s);
            CO_ASSERT_TRUE(bi && acc);
            // Half a window: a file stream leaves the rest to streams above it, and the peer reads
            // none of it.
            auto written = co_await within(acc->send.write_all(std::span(big).first(kWindow / 2)), 2000ms);
            EXPECT_TRUE(written && written->has_value());
            c->close(0, "bitti");
        });
    }
}

// A file transfer keeps the send window full. A stream above the bulk priority (control, video)
// must still have its bytes taken at once and delivered, rather than wait until the transfer's
// backlog has been sent and acknowledged (here it never is: the peer does not read the file stream).
TEST(EndpointMemory, StreamsAboveBulkPriorityAreTakenBesideAFullBacklog) {
    constexpr std::uint64_t kWindow = 1u << 20;
    ServerRig rig;
    rig.server_settings.send_window = kWindow;
    rig.client_settings.stream_receive_window = 65'536;  // most of the bulk bytes stay unsent
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = rig.bind_server(io);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto [c, s] = co_await rig.connect(*server, *client, server->local_address());
        auto [bulk_peer, bulk] = co_await request_stream(*c, *s);
        auto [control_peer, control] = co_await request_stream(*c, *s);
        CO_ASSERT_TRUE(bulk_peer && bulk && control_peer && control);
        control->send.set_priority(2);
        const std::vector<std::uint8_t> backlog(2 * kWindow, 7);
        // The bulk write fills what bulk streams may hold, then waits for room that never comes.
        EXPECT_FALSE(co_await within(bulk->send.write_all(backlog), 300ms));
        EXPECT_GE(s->stats().send_buffered, kWindow / 2);
        EXPECT_LT(s->stats().send_buffered, kWindow);
        for (int message = 0; message < 3; ++message) {
            SCOPED_TRACE(message);
            const std::vector<std::uint8_t> sent(200, static_cast<std::uint8_t>(message));
            auto written = co_await within(control->send.write_all(sent), 2000ms);
            CO_ASSERT_TRUE(written && written->has_value());
            std::vector<std::uint8_t> got(sent.size());
            auto read = co_await within(net::framing::read_exact_frame_bytes(control_peer->recv, got), 2000ms);
            CO_ASSERT_TRUE(read && read->has_value());
            EXPECT_EQ(got, sent);
        }
        EXPECT_LE(s->stats().send_buffered, kWindow);
        c->close(0, "bitti");
    });
}

}  // namespace
}  // namespace ryn::net::quic
