// Stream resets and stops, idle time-out against keep-alive, stateless reset after a restart,
// retry tokens, and the stream and credit limits an unadmitted peer lives with.

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "testing/co_assert.hpp"
#include "testing/net/quic_loopback.hpp"
#include "testing/net/udp_proxy.hpp"

namespace ryn::net::quic {

using namespace ryn::testing;

namespace {

using namespace std::chrono_literals;
using asio::awaitable;

struct Rig : PinnedPeers {
    EndpointOptions server_opts;
    EndpointOptions client_opts;

    struct Live {
        EndpointPtr server, client;
        ConnectionPtr server_conn, client_conn;
    };

    // Binds both endpoints and completes one handshake.
    awaitable<Live> connect(asio::io_context& io, unsigned short port = 0) {
        Live l;
        server_opts.server = server_cfg();
        l.server = *Endpoint::bind(io.get_executor(), loopback4(port), server_opts);
        l.client = *Endpoint::bind(io.get_executor(), loopback4(), client_opts);
        l.client_conn = *l.client->connect(l.server->local_address(), client_cfg());
        auto in = co_await l.server->accept();
        l.server_conn = *in->accept();
        EXPECT_TRUE((co_await l.client_conn->established()).has_value());
        EXPECT_TRUE((co_await l.server_conn->established()).has_value());
        co_return l;
    }
};

TEST(QuicStreams, ResetCodeReachesTheReaderAfterTheDataBeforeIt) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        auto uni = co_await l.client_conn->open_uni();
        const std::uint8_t head[] = {1, 2, 3, 4};
        EXPECT_TRUE((co_await uni->write_all(head)).has_value());
        co_await sleep_for(20ms);  // let the bytes arrive before the reset
        EXPECT_TRUE(uni->reset(7).has_value());
        EXPECT_FALSE(uni->reset(7).has_value());  // only once
        EXPECT_EQ(uni->finish().error().kind, StreamFailure::closed_stream);

        auto in = co_await l.server_conn->accept_uni();
        EXPECT_TRUE(in.has_value());
        auto got = co_await read_to_end(*in);
        EXPECT_FALSE(got.has_value());
        if (!got) {
            EXPECT_EQ(got.error().kind, StreamFailure::reset_by_peer);
            EXPECT_EQ(got.error().code, 7u);
        }
    });
}

// A reset drops a stream's unsent and unacknowledged bytes while packets carrying them may still be
// declared lost; the library's loss handling reads those bytes, so they must outlive the reset until
// the library closes the stream. Here a third of the sender's packets are lost around resets of
// streams with a megabyte in flight; the sanitizer build reports any read of freed bytes.
TEST(QuicStreams, DataInFlightWhenAStreamIsResetStaysReadableForLossRecovery) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        s.server_opts.server = server_config(s.server_id, s.client_pin.verifier(), s.server_settings);
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), s.server_opts);
        auto proxy = std::make_shared<ryn::testing::LossyUdpProxy>(io.get_executor(), server->local_address());
        proxy->start();
        auto client = *Endpoint::bind(io.get_executor(), loopback4(), s.client_opts);
        auto client_conn = *client->connect(proxy->address(), client_config(s.client_id, s.server_pin.verifier(), s.client_settings));
        auto in = co_await server->accept();
        auto server_conn = *in->accept();
        EXPECT_TRUE((co_await client_conn->established()).has_value());
        EXPECT_TRUE((co_await server_conn->established()).has_value());

        // The server's packets towards the client are now lost a third of the time.
        proxy->drop_percent = 33;
        const std::vector<std::uint8_t> megabyte(1 << 20, 0x5a);
        for (int round = 0; round < 4; ++round) {
            auto uni = co_await server_conn->open_uni();
            CO_ASSERT_TRUE(uni.has_value());
            EXPECT_TRUE((co_await uni->write_all(megabyte)).has_value());
            co_await sleep_for(5ms);  // part of it sent, some of that lost
            EXPECT_TRUE(uni->reset(9).has_value());
        }
        // Loss recovery runs on: the lost packets are declared lost and their frames looked at.
        co_await sleep_for(300ms);
        EXPECT_GT(proxy->dropped.load(), 0u);

        // The connection still carries data afterwards.
        proxy->drop_percent = 0;
        auto last = co_await server_conn->open_uni();
        CO_ASSERT_TRUE(last.has_value());
        const std::uint8_t word[] = {'s', 'o', 'n'};
        EXPECT_TRUE((co_await last->write_all(word)).has_value());
        EXPECT_TRUE(last->finish().has_value());
        for (;;) {
            auto got = co_await client_conn->accept_uni();
            CO_ASSERT_TRUE(got.has_value());
            auto bytes = co_await read_to_end(*got);
            if (bytes && *bytes == std::vector<std::uint8_t>(std::begin(word), std::end(word))) break;
        }
        proxy->stop();
    });
}

// Megabytes cross whole and in order whether the kernel joins datagrams or hands each over on its
// own (then a wake-up finds more datagrams than one batch of receives takes), read in pieces that
// do not line up with packets or with the blocks received data is kept in.
TEST(QuicStreams, BulkDataArrivesWholeAndInOrderWithAndWithoutJoinedDatagrams) {
    for (bool joined : {true, false}) {
        SCOPED_TRACE(joined ? "joined datagrams" : "one datagram per receive");
        Rig s;
        s.server_opts.gso = joined;
        s.client_opts.gso = joined;
        run([&](asio::io_context& io) -> awaitable<void> {
            auto l = co_await s.connect(io);
            std::vector<std::uint8_t> data(6'000'000);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 31 + i / 7919) % 251);
            auto uni = co_await l.client_conn->open_uni();
            for (std::size_t off = 0; off < data.size(); off += 1'000'000)
                EXPECT_TRUE((co_await uni->write_all(std::span(data).subspan(off, 1'000'000))).has_value());
            EXPECT_TRUE(uni->finish().has_value());

            auto in = co_await l.server_conn->accept_uni();
            EXPECT_TRUE(in.has_value());
            if (!in) co_return;
            std::vector<std::uint8_t> got;
            std::vector<std::uint8_t> piece(4999);
            for (;;) {
                auto n = co_await in->read_some(piece);
                EXPECT_TRUE(n.has_value());
                if (!n || *n == 0) break;
                got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(*n));
            }
            EXPECT_EQ(got.size(), data.size());
            EXPECT_TRUE(got == data);
            EXPECT_TRUE((co_await uni->wait_acknowledged()).has_value());
        }, std::chrono::seconds(60));
    }
}

TEST(QuicStreams, StopMakesThePeersWritesFail) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        auto uni = co_await l.server_conn->open_uni();
        std::vector<std::uint8_t> chunk(10'000, 9);
        EXPECT_TRUE((co_await uni->write_all(chunk)).has_value());
        auto in = co_await l.client_conn->accept_uni();
        EXPECT_TRUE(in->stop(5).has_value());
        EXPECT_EQ(in->stop(5).error().kind, StreamFailure::closed_stream);
        auto r = co_await in->read_some(chunk);
        EXPECT_EQ(r.error().kind, StreamFailure::closed_stream);
        // the writer learns about the stop within a few round trips
        base::Status<StreamError> w = base::ok;
        for (int i = 0; i < 200 && w.has_value(); ++i) {
            w = co_await uni->write_all(chunk);
            co_await sleep_for(1ms);
        }
        EXPECT_FALSE(w.has_value());
        if (!w) {
            EXPECT_EQ(w.error().kind, StreamFailure::stopped_by_peer);
            EXPECT_EQ(w.error().code, 5u);
        }
        auto acked = co_await uni->wait_acknowledged();
        EXPECT_EQ(acked.error().kind, StreamFailure::stopped_by_peer);
        EXPECT_EQ(acked.error().code, 5u);
    });
}

TEST(QuicStreams, DroppedHalvesFinishAndStop) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        {
            auto bi = co_await l.client_conn->open_bi();
            const std::uint8_t b[] = {42};
            EXPECT_TRUE((co_await bi->send.write_all(b)).has_value());
        }  // dropped: the send half is finished, the receive half stopped
        auto acc = co_await l.server_conn->accept_bi();
        auto got = co_await read_to_end(acc->recv);
        EXPECT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), 1u);
    });
}

// The idle time-out is long enough that a loaded machine's scheduling stalls (both ends run on one
// thread here) never pass for silence during the handshake or between keep-alives; the kept
// connection must then outlive twice the time-out.
TEST(QuicLifecycle, IdleTimeoutEndsASilentConnectionButKeepAliveHoldsIt) {
    constexpr auto idle = 2000ms;
    Rig quiet, kept;
    quiet.server_settings.max_idle_timeout = quiet.client_settings.max_idle_timeout = idle;
    kept.server_settings.max_idle_timeout = kept.client_settings.max_idle_timeout = idle;
    kept.client_settings.keep_alive_interval = idle / 10;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto a = co_await quiet.connect(io);
        auto b = co_await kept.connect(io);
        auto r = co_await a.client_conn->closed();
        EXPECT_EQ(r.kind, CloseKind::idle_timeout);
        EXPECT_EQ((co_await a.server_conn->closed()).kind, CloseKind::idle_timeout);
        co_await sleep_for(2 * idle);
        EXPECT_FALSE(b.client_conn->close_reason().has_value());
        EXPECT_FALSE(b.server_conn->close_reason().has_value());
    });
}

// A restarted server that keeps the reset key answers the old connection's packets with a
// stateless reset, and the client learns at once that the connection is gone.
TEST(QuicLifecycle, StatelessResetAfterRestartOnTheSamePort) {
    Rig s;
    std::array<std::uint8_t, 64> secret{};
    secret.fill(0x5a);
    s.server_opts.reset_secret = secret;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        auto port = l.server->local_address().port();
        l.server->abort();
        l.server_conn.reset();
        l.server.reset();
        auto restarted = Endpoint::bind(io.get_executor(), loopback4(port), s.server_opts);
        EXPECT_TRUE(restarted.has_value());
        auto bi = co_await l.client_conn->open_bi();
        std::vector<std::uint8_t> data(2000, 1);
        (void)co_await bi->send.write_all(data);
        auto r = co_await within(l.client_conn->closed(), 5000ms);
        EXPECT_TRUE(r.has_value());
        if (r) {
            EXPECT_EQ(r->kind, CloseKind::stateless_reset) << r->describe();
        }
    });
}

TEST(QuicLifecycle, UnknownDatagramsAreDroppedSilently) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        const std::uint8_t punch[] = {0x00, 0x52, 0x50};
        EXPECT_FALSE((co_await l.client->send_datagram(l.server->local_address(), punch)));
        std::vector<std::uint8_t> relay(20, 0);
        EXPECT_FALSE((co_await l.server->send_datagram(l.client->local_address(), relay)));
        co_await sleep_for(30ms);
        EXPECT_FALSE(l.client_conn->close_reason().has_value());
        EXPECT_FALSE(l.server_conn->close_reason().has_value());
    });
}

// ---------------------------------------------------------------- retry tokens

struct RetryCase {
    const char* name;
    std::chrono::seconds clock_jump;  // between the retry and the client's second attempt
    bool restart_server;              // the second attempt reaches another endpoint
    bool honoured;
};

class QuicRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(QuicRetry, TokenIsHonouredOnlyFreshAndOnlyByItsEndpoint) {
    const RetryCase& tc = GetParam();
    Rig s;
    auto now = std::make_shared<std::chrono::nanoseconds>(std::chrono::hours(1));
    s.server_opts.token_clock = [now] { return *now; };
    run([&](asio::io_context& io) -> awaitable<void> {
        s.server_opts.server = server_config(s.server_id, s.client_pin.verifier(), s.server_settings);
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), s.server_opts);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto conn = *client->connect(server->local_address(), client_config(s.client_id, s.server_pin.verifier()));
        auto first = co_await server->accept();
        EXPECT_FALSE(first->remote_address_validated());
        EXPECT_TRUE(first->retry().has_value());
        *now += tc.clock_jump;
        if (tc.restart_server) {
            auto port = server->local_address().port();
            server->abort();
            server = *Endpoint::bind(io.get_executor(), loopback4(port), s.server_opts);
        }
        if (tc.honoured) {
            auto second = co_await next_validated(*server);
            if (!second) {
                ADD_FAILURE() << "the server ended before the retried attempt came";
                co_return;
            }
            // a validated attempt cannot be retried again: it is refused instead
            EXPECT_FALSE(second->retry().has_value());
            auto st = co_await conn->established();
            EXPECT_FALSE(st.has_value());
            if (!st) {
                EXPECT_EQ(st.error().code, kConnectionRefused);
            }
            co_return;
        }
        auto st = co_await conn->established();
        EXPECT_FALSE(st.has_value());
        if (!st) {
            EXPECT_EQ(st.error().kind, CloseKind::transport);
            EXPECT_EQ(st.error().code, kInvalidToken);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Tokens, QuicRetry,
                         ::testing::Values(RetryCase{"fresh", std::chrono::seconds(14), false, true},
                                           RetryCase{"expired", std::chrono::seconds(16), false, false},
                                           RetryCase{"other_endpoint", std::chrono::seconds(0), true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicRetry, ValidatedAttemptCompletesTheHandshake) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        s.server_opts.server = server_config(s.server_id, s.client_pin.verifier(), s.server_settings);
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), s.server_opts);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto conn = *client->connect(server->local_address(), client_config(s.client_id, s.server_pin.verifier()));
        auto first = co_await server->accept();
        EXPECT_TRUE(first->retry().has_value());
        auto second = co_await next_validated(*server);
        if (!second) {
            ADD_FAILURE() << "the server ended before the retried attempt came";
            co_return;
        }
        auto sconn = second->accept();
        EXPECT_TRUE(sconn.has_value());
        EXPECT_TRUE((co_await conn->established()).has_value());
        EXPECT_TRUE((co_await (*sconn)->established()).has_value());
    });
}

TEST(QuicRetry, RefusedAttemptSeesConnectionRefused) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        s.server_opts.server = server_config(s.server_id, s.client_pin.verifier(), s.server_settings);
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), s.server_opts);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto conn = *client->connect(server->local_address(), client_config(s.client_id, s.server_pin.verifier()));
        (co_await server->accept())->refuse();
        auto st = co_await conn->established();
        EXPECT_FALSE(st.has_value());
        if (!st) {
            EXPECT_EQ(st.error().kind, CloseKind::transport);
            EXPECT_EQ(st.error().code, kConnectionRefused);
        }
    });
}

// ---------------------------------------------------------------- limits

// Before admission the peer may open one bidirectional stream and has 16 KiB of connection
// credit; raising both lets the rest through.
TEST(QuicLimits, OneStreamAndSixteenKibUntilRaised) {
    Rig s;
    s.server_settings.max_streams_bidi = 1;
    s.server_settings.max_streams_uni = 0;
    s.server_settings.connection_receive_window = 16'384;
    s.server_settings.stream_receive_window = 1'250'000;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        auto first = co_await l.client_conn->open_bi();
        EXPECT_TRUE(first.has_value());
        auto before = l.client_conn->stats().bytes_sent;
        std::vector<std::uint8_t> data(100'000);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
        EXPECT_TRUE((co_await first->send.write_all(data)).has_value());
        EXPECT_TRUE(first->send.finish().has_value());
        auto second = co_await within(l.client_conn->open_bi(), 150ms);
        EXPECT_FALSE(second.has_value());  // no stream credit yet
        auto uni = co_await within(l.client_conn->open_uni(), 50ms);
        EXPECT_FALSE(uni.has_value());
        auto sent = l.client_conn->stats().bytes_sent - before;
        EXPECT_GE(sent, 16'384u);
        EXPECT_LT(sent, 16'384u + 6'000u);  // the stalled data plus packet overhead, nothing more

        l.server_conn->set_max_remote_bidi_streams(32);
        l.server_conn->set_receive_window(16'777'216);
        auto acc = co_await l.server_conn->accept_bi();
        auto got = co_await read_to_end(acc->recv);
        EXPECT_TRUE(got.has_value());
        EXPECT_EQ(*got, data);
        auto more = co_await within(l.client_conn->open_bi(), 2000ms);
        EXPECT_TRUE(more.has_value() && more->has_value());
    });
}

// Each stream of the peer's that closes gives it one stream back, never more: after many streams
// opened and closed a few at a time, the peer still has no more than the limit open at once.
TEST(QuicLimits, AClosedStreamGivesThePeerBackOneStreamNotMore) {
    constexpr std::uint64_t kLimit = 2;
    constexpr int kRounds = 5;
    for (bool bidi : {true, false}) {
        SCOPED_TRACE(bidi ? "bidirectional" : "unidirectional");
        Rig s;
        s.server_settings.max_streams_bidi = kLimit;
        s.server_settings.max_streams_uni = kLimit;
        run([&](asio::io_context& io) -> awaitable<void> {
            auto l = co_await s.connect(io);
            auto& client = *l.client_conn;
            auto& server = *l.server_conn;
            const std::uint8_t byte[] = {7};
            // One stream the client opens (waiting for credit up to `limit`), carrying one byte.
            auto open = [&](std::chrono::milliseconds limit) -> awaitable<std::optional<BiStream>> {
                if (bidi) {
                    auto bi = co_await within(client.open_bi(), limit);
                    if (!bi || !bi->has_value()) co_return std::nullopt;
                    co_return std::move(**bi);
                }
                auto uni = co_await within(client.open_uni(), limit);
                if (!uni || !uni->has_value()) co_return std::nullopt;
                co_return BiStream{std::move(**uni), RecvStream{}};
            };
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(round);
                std::vector<BiStream> held;
                for (std::uint64_t i = 0; i < kLimit; ++i) {
                    auto st = co_await open(2000ms);
                    CO_ASSERT_TRUE(st.has_value());
                    EXPECT_TRUE((co_await st->send.write_all(byte)).has_value());
                    EXPECT_TRUE(st->send.finish().has_value());
                    held.push_back(std::move(*st));
                }
                // Both ends finish every stream, so each closes at the server.
                for (auto& st : held) {
                    if (bidi) {
                        auto acc = co_await server.accept_bi();
                        CO_ASSERT_TRUE(acc.has_value());
                        EXPECT_TRUE((co_await read_to_end(acc->recv)).has_value());
                        EXPECT_TRUE((co_await acc->send.write_all(byte)).has_value());
                        EXPECT_TRUE(acc->send.finish().has_value());
                        EXPECT_TRUE((co_await read_to_end(st.recv)).has_value());
                    } else {
                        auto acc = co_await server.accept_uni();
                        CO_ASSERT_TRUE(acc.has_value());
                        EXPECT_TRUE((co_await read_to_end(*acc)).has_value());
                    }
                }
            }
            std::vector<BiStream> held;
            for (std::uint64_t i = 0; i < kLimit; ++i) {
                auto st = co_await open(2000ms);
                CO_ASSERT_TRUE(st.has_value());
                held.push_back(std::move(*st));
            }
            // The credit a surplus would come with arrives within a round trip and an ACK delay.
            EXPECT_FALSE((co_await open(300ms)).has_value()) << "a stream past the limit was opened";
        });
    }
}

TEST(QuicLimits, StatisticsCountTraffic) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        auto uni = co_await l.client_conn->open_uni();
        std::vector<std::uint8_t> data(1'000'000, 3);
        EXPECT_TRUE((co_await uni->write_all(data)).has_value());
        EXPECT_TRUE(uni->finish().has_value());
        auto in = co_await l.server_conn->accept_uni();
        auto got = co_await read_to_end(*in);
        EXPECT_EQ(got->size(), data.size());
        EXPECT_TRUE((co_await uni->wait_acknowledged()).has_value());
        auto st = l.client_conn->stats();
        EXPECT_GT(st.bytes_sent, 1'000'000u);
        EXPECT_GT(st.packets_sent, 700u);
        EXPECT_GT(st.congestion_window, 0u);
        EXPECT_GT(st.smoothed_rtt.count(), 0);
        EXPECT_LE(st.packets_lost, st.packets_sent);
        EXPECT_GT(l.server_conn->stats().bytes_received, 1'000'000u);
    });
}

}  // namespace
}  // namespace ryn::net::quic

namespace ryn::net::quic {
namespace {

TEST(QuicLifecycle, ManyConnectionsOneAfterAnotherOnTheSameEndpoints) {
    Rig s;
    run([&](asio::io_context& io) -> awaitable<void> {
        s.server_opts.server = server_config(s.server_id, s.client_pin.verifier(), s.server_settings);
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), s.server_opts);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto cfg = client_config(s.client_id, s.server_pin.verifier());
        for (int i = 0; i < 30; ++i) {
            auto conn = *client->connect(server->local_address(), cfg);
            auto in = co_await server->accept();
            auto sconn = in->accept();
            auto st = co_await within(conn->established(), 3000ms);
            EXPECT_TRUE(st.has_value() && st->has_value()) << "attempt " << i;
            if (!st || !st->has_value()) co_return;
            conn->close(0, "bitti");
            auto r = co_await (*sconn)->closed();
            EXPECT_EQ(r.kind, CloseKind::application);
        }
    });
}

}  // namespace
}  // namespace ryn::net::quic

namespace ryn::net::quic {
namespace {

// Data of a higher priority goes out first: three streams filled at once finish in the order of
// their priorities, whatever the order they were written in.
TEST(QuicStreams, HigherPriorityStreamsFinishFirst) {
    Rig s;
    s.client_settings.send_window = 64u << 20;
    s.server_settings.stream_receive_window = 16u << 20;
    s.server_settings.connection_receive_window = 16'384;  // holds everything back until all is queued
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        std::vector<SendStream> streams;
        for (int prio : {0, 1, 2}) {  // files, video, control
            auto uni = co_await l.client_conn->open_uni();
            uni->set_priority(prio);
            streams.push_back(std::move(*uni));
        }
        std::vector<std::uint8_t> data(3'000'000, 7);
        for (auto& st : streams) {
            EXPECT_TRUE((co_await st.write_all(data)).has_value());
            EXPECT_TRUE(st.finish().has_value());
        }
        l.server_conn->set_receive_window(64u << 20);
        std::vector<std::int64_t> finished;
        int pending = 3;
        auto ex = co_await asio::this_coro::executor;
        // Each stream is read from the moment it shows up, so the order they finish in is the
        // order their data came in.
        auto reader = [&](RecvStream in) -> awaitable<void> {
            auto got = co_await read_to_end(in);
            EXPECT_TRUE(got.has_value());
            finished.push_back(in.id());
            --pending;
        };
        for (int i = 0; i < 3; ++i) asio::co_spawn(ex, reader(std::move(*co_await l.server_conn->accept_uni())), asio::detached);
        while (pending > 0) co_await sleep_for(5ms);
        // streams were opened in priority order 0, 1, 2: the last one opened finishes first
        EXPECT_EQ(finished, (std::vector<std::int64_t>{streams[2].id(), streams[1].id(), streams[0].id()}));
    });
}

// A control message or a video frame leaves from the thread that writes it, not after whatever
// the endpoint's own thread is busy with (a transfer's bursts, most of the time). Here that
// thread is held up outright: a message at either priority above the bulk streams must reach the
// peer all the same, while file data, written first, waits its turn and is not carried along by
// the writer of the message.
TEST(QuicStreams, AnUrgentWriteLeavesWhileTheEndpointsThreadIsHeldUp) {
    PinnedPeers p;
    asio::io_context server_io, client_io, writer_io;
    auto server_work = asio::make_work_guard(server_io);
    auto client_work = asio::make_work_guard(client_io);
    std::thread server_thread([&] { server_io.run(); });
    std::thread client_thread([&] { client_io.run(); });
    auto server = *Endpoint::bind(server_io.get_executor(), loopback4(), server_options(p.server_cfg()));
    auto client = *Endpoint::bind(client_io.get_executor(), loopback4());
    auto client_conn = *client->connect(server->local_address(), p.client_cfg());

    constexpr int kStreams = 3;  // priorities 2 (control), 1 (video), 0 (files)
    std::array<std::promise<std::size_t>, kStreams> received;
    auto host = [&]() -> awaitable<void> {
        auto in = co_await server->accept();
        auto conn = *in->accept();
        auto ex = co_await asio::this_coro::executor;
        auto reader = [&received](RecvStream in, std::size_t i) -> awaitable<void> {
            std::vector<std::uint8_t> buf(4096);
            auto n = co_await in.read_some(buf);
            received[i].set_value(n ? *n : 0);
        };
        for (std::size_t i = 0; i < kStreams; ++i) {
            auto uni = co_await conn->accept_uni();
            if (!uni) co_return;
            asio::co_spawn(ex, reader(std::move(*uni), i), asio::detached);
        }
        (void)co_await conn->closed();
    };
    asio::co_spawn(server_io, std::move(host), asio::detached);

    auto open = [&]() -> awaitable<std::vector<SendStream>> {
        std::vector<SendStream> out;
        if (!(co_await client_conn->established()).has_value()) co_return out;
        for (int prio : {2, 1, 0}) {
            auto uni = co_await client_conn->open_uni();
            if (!uni) co_return out;
            uni->set_priority(prio);
            out.push_back(std::move(*uni));
        }
        co_return out;
    };
    std::vector<SendStream> streams;
    std::promise<void> opened;
    asio::co_spawn(client_io, open(), [&](std::exception_ptr, std::vector<SendStream> out) {
        streams = std::move(out);
        opened.set_value();
    });
    // The client endpoint's only thread is held from its first turn after the streams are open
    // until the checks are done; whatever they find, it is let go and every thread is joined.
    std::promise<void> held, release;
    bool released = false;
    const auto let_go = [&] {
        if (!std::exchange(released, true)) release.set_value();
    };
    const auto checks = [&] {
        // Bounded by the handshake's own idle time-out, 30 s.
        ASSERT_EQ(opened.get_future().wait_for(35s), std::future_status::ready) << "the streams never opened";
        ASSERT_EQ(streams.size(), static_cast<std::size_t>(kStreams));
        asio::post(client_io, [&, wait = release.get_future().share()] {
            held.set_value();
            wait.wait();
        });
        held.get_future().wait();
        // The pacer spaces packets out by up to about a round trip's share (on a busy machine one
        // sample can make the round trip long), and a packet it holds back goes out on the
        // endpoint's timer, which the held thread cannot run: that wait is the pacer's, not the
        // one this test is about. Each write comes once the pacer has let the last packet go.
        const auto pacer_clear = [&] {
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(2 * client_conn->stats().smoothed_rtt, 1s) + 10ms);
        };
        const std::vector<std::uint8_t> message(700, 0x5a);
        for (std::size_t i : {2, 0, 1}) {  // the file's data first, then control and video
            pacer_clear();
            bool wrote = false;
            auto write = [&]() -> awaitable<void> { wrote = (co_await streams[i].write_all(message)).has_value(); };
            asio::co_spawn(writer_io, write(), asio::detached);
            writer_io.run();
            writer_io.restart();
            ASSERT_TRUE(wrote);
        }
        for (int i = 0; i < 2; ++i) {
            auto got = received[static_cast<std::size_t>(i)].get_future();
            // A message left to the held-up thread would stay unsent until it is let go.
            ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "priority " << 2 - i << " waited for the endpoint";
            EXPECT_EQ(got.get(), message.size());
        }
        auto file = received[2].get_future();
        EXPECT_EQ(file.wait_for(100ms), std::future_status::timeout) << "file data went out before the endpoint's thread was free";
        let_go();
        EXPECT_EQ(file.wait_for(5s), std::future_status::ready);
    };
    checks();
    let_go();

    client_conn->close(0, "");
    client_conn.reset();
    streams.clear();
    server.reset();
    client.reset();
    server_work.reset();
    client_work.reset();
    server_io.stop();
    client_io.stop();
    server_thread.join();
    client_thread.join();
}

}  // namespace
}  // namespace ryn::net::quic

namespace ryn::net::quic {
namespace {

// The endpoint is driven from an io_context that several threads run; streams are used from
// coroutines on any of them and connections closed from a foreign thread.
TEST(QuicThreads, SeveralThreadsDriveOneEndpointPair) {
    Rig s;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    s.server_opts.server = server_config(s.server_id, s.client_pin.verifier(), s.server_settings);
    auto server = *Endpoint::bind(io.get_executor(), loopback4(), s.server_opts);
    auto client = *Endpoint::bind(io.get_executor(), loopback4());
    constexpr int kConns = 4;
    std::atomic<int> echoed{0}, finished{0};
    std::vector<ConnectionPtr> client_conns(kConns);
    std::promise<void> all_done;
    auto host = [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kConns; ++i) {
            auto in = co_await server->accept();
            auto conn = *in->accept();
            auto echo = [conn]() -> awaitable<void> {
                auto bi = co_await conn->accept_bi();
                if (!bi) co_return;
                auto data = co_await read_to_end(bi->recv);
                if (data) (void)co_await bi->send.write_all(*data);
                (void)bi->send.finish();
                (void)co_await conn->closed();
            };
            asio::co_spawn(ex, std::move(echo), asio::detached);
        }
    };
    asio::co_spawn(io, std::move(host), asio::detached);
    for (int i = 0; i < kConns; ++i) {
        auto viewer = [&, i]() -> awaitable<void> {
            auto conn = *client->connect(server->local_address(), client_config(s.client_id, s.server_pin.verifier()));
            client_conns[static_cast<std::size_t>(i)] = conn;
            if ((co_await conn->established()).has_value()) {
                auto bi = co_await conn->open_bi();
                std::vector<std::uint8_t> data(1'000'000, static_cast<std::uint8_t>(i));
                (void)co_await bi->send.write_all(data);
                (void)bi->send.finish();
                auto back = co_await read_to_end(bi->recv);
                if (back && *back == data) ++echoed;
            }
            if (++finished == kConns) all_done.set_value();
        };
        asio::co_spawn(io, std::move(viewer), asio::detached);
    }
    auto done = all_done.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(echoed.load(), kConns);
    for (auto& c : client_conns)
        if (c) c->close(12, "paylasim durduruldu");  // from this foreign thread
    server.reset();
    client.reset();
    client_conns.clear();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ryn::net::quic

namespace ryn::net::quic {
namespace {

// Dropping the last handle: an established connection is closed with code 0 and an empty
// reason; one still in its handshake is abandoned without a word (the peer times out).
TEST(QuicLifecycle, LastHandleClosesOrAbandons) {
    Rig s;
    // Long enough that a loaded machine's stalls never end the first handshake as idle.
    s.server_settings.max_idle_timeout = s.client_settings.max_idle_timeout = 2000ms;
    run([&](asio::io_context& io) -> awaitable<void> {
        auto l = co_await s.connect(io);
        l.client_conn.reset();
        auto seen = co_await l.server_conn->closed();
        EXPECT_EQ(seen.kind, CloseKind::application);
        EXPECT_EQ(seen.code, 0u);
        EXPECT_EQ(seen.reason, "");

        // a server that gives up on an attempt during the handshake sends nothing
        auto conn = *l.client->connect(l.server->local_address(), client_config(s.client_id, s.server_pin.verifier(), s.client_settings));
        auto in = co_await l.server->accept();
        {
            auto abandoned = in->accept();
            EXPECT_TRUE(abandoned.has_value());
        }
        auto st = co_await conn->established();
        EXPECT_FALSE(st.has_value());
        if (!st) {
            EXPECT_EQ(st.error().kind, CloseKind::idle_timeout) << st.error().describe();
        }
    });
}

}  // namespace
}  // namespace ryn::net::quic

namespace ryn::net::quic {
namespace {

// abort() comes from any thread (the host's shutdown) while a task may be sending raw datagrams
// on the endpoint's strand (hole punching, relay priming). Once abort() returns, the endpoint's
// descriptor number is free and the next socket opened takes it: a send that was under way fails
// or went out before, and never leaves through that other socket. In the first rounds a send is
// held between its look at the socket and its send until abort() has returned and another socket
// has taken the descriptor (or for a while, when abort() waits for the send as it must), so the
// race is run in every run whatever the machine's timing; in the others the abort comes at a
// moment that moves across the sender's rounds.
TEST(QuicLifecycle, ASendRacingAnAbortNeverLeavesThroughTheSocketThatTakesItsDescriptor) {
    constexpr int kRounds = 200;
    constexpr int kHeldRounds = 10;
    // How long a held send waits for the abort and the other socket: abort() and a bind take
    // microseconds; a correct abort() never returns while the send is held, so each held round
    // waits this long.
    static constexpr auto kHold = 100ms;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread strand_thread([&] { io.run(); });

    // Every datagram that reaches the sink, by the port it came from.
    asio::io_context sink_io;
    asio::ip::udp::socket sink(sink_io, loopback4());
    const timeval poll_step{0, 20'000};
    ::setsockopt(sink.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &poll_step, sizeof poll_step);
    std::mutex ports_mutex;
    std::set<unsigned short> source_ports;
    std::atomic<bool> sink_done{false};
    std::thread sink_thread([&] {
        std::array<std::uint8_t, 64> buf{};
        while (!sink_done) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            // Plain recvfrom: it gives up at the receive time-out, and the loop looks at the flag.
            if (::recvfrom(sink.native_handle(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len) < 0)
                continue;
            std::lock_guard lock(ports_mutex);
            source_ports.insert(ntohs(from.sin_port));
        }
    });

    std::set<unsigned short> endpoint_ports;
    const std::vector<std::uint8_t> punch(20, 0x52);
    for (int round = 0; round < kRounds; ++round) {
        struct Hold {
            std::mutex m;
            std::condition_variable cv;
            bool wanted = false;  // the next send is to wait
            bool held = false;    // a send waits between its look at the socket and its send
            bool taken = false;   // abort() returned and another socket took the descriptor
        } hold;
        EndpointOptions options;
        options.before_datagram_send = [&hold] {
            std::unique_lock lk(hold.m);
            if (!hold.wanted || hold.held) return;
            hold.held = true;
            hold.cv.notify_all();
            hold.cv.wait_for(lk, kHold, [&] { return hold.taken; });
        };
        auto ep = *Endpoint::bind(io.get_executor(), loopback4(), std::move(options));
        endpoint_ports.insert(ep->local_address().port());
        std::atomic<int> sent{0};
        std::atomic<bool> over{false};
        std::promise<void> ended;
        auto sender = [ep, to = sink.local_endpoint(), &punch, &sent]() -> awaitable<void> {
            while (!(co_await ep->send_datagram(to, punch))) ++sent;
        };
        asio::co_spawn(io, std::move(sender), [&ended, &over](std::exception_ptr) {
            over = true;
            ended.set_value();
        });
        while (sent.load() < 2 && !over) std::this_thread::yield();
        ASSERT_FALSE(over) << "a send failed before the abort";
        if (round < kHeldRounds) {
            std::unique_lock lk(hold.m);
            hold.wanted = true;
            ASSERT_TRUE(hold.cv.wait_for(lk, 5s, [&] { return hold.held; })) << "no send came to be held";
        } else {
            const auto at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(250 * (round % 100));
            while (std::chrono::steady_clock::now() < at) {
            }
        }
        ep->abort();
        // Takes the lowest free descriptor number, the endpoint's, and the reactor's place the
        // endpoint's socket had, as a restart binding the same port does.
        asio::ip::udp::socket taker(io, loopback4());
        {
            std::lock_guard lk(hold.m);
            hold.taken = true;
        }
        hold.cv.notify_all();
        ASSERT_TRUE(ended.get_future().wait_for(5s) == std::future_status::ready) << "the sender never ended";
    }
    // What was sent has arrived once a last datagram sent after it has. The flood may have filled
    // the sink's receive buffer, where the system drops what comes next: the last datagram is
    // sent again until it is seen.
    asio::ip::udp::socket last(sink_io, loopback4());
    EXPECT_TRUE(eventually([&] {
        last.send_to(asio::buffer(punch), sink.local_endpoint());
        std::lock_guard lock(ports_mutex);
        return source_ports.count(last.local_endpoint().port()) > 0;
    }));
    sink_done = true;
    sink_thread.join();
    work.reset();
    io.stop();
    strand_thread.join();
    std::lock_guard lock(ports_mutex);
    source_ports.erase(last.local_endpoint().port());
    for (auto port : source_ports)
        EXPECT_EQ(endpoint_ports.count(port), 1u) << "a send left through another socket, from port " << port;
}

}  // namespace
}  // namespace ryn::net::quic
