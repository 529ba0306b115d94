/*
 * Runs the rendezvous client against servers on the loopback address and checks the events, errors
 * and texts its owner gets. Each network test opens a session with connect_client, and those that
 * get one mostly send a ping and read the outcome with next_rv_event; the server thread can be
 * told to misbehave, and a raw server sends frames the normal encoder refuses. Coroutines run
 * under a 30 second limit, so a hang becomes a failure. The Turkish texts are compared literally,
 * so a change of wording in the client has to be repeated here.
 */
#include "rendezvous/connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include <mutex>

#include "identity/trust/client_config.hpp"
#include "identity/trust/credentials.hpp"
#include "identity/trust/verifiers.hpp"
#include "net/framing/framing.hpp"
#include "rendezvous/failures.hpp"
#include "base/log.hpp"
#include "rendezvous/server/codec.hpp"
#include "testing/co_assert.hpp"
#include "testing/net/rendezvous_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/network_log.hpp"
#include "testing/rv_sentence.hpp"

namespace ryn::rendezvous {
namespace {

using namespace std::chrono_literals;
using ryn::testing::RendezvousServerThread;

// The harmless request used to get an answer: a healthy server replies to it with a Pong.
const RvRequest kPing = Ping{};

// Builds the full error text: the fixed sentence for the kind, then a line break and the detail.
// Tests pass just the detail and so check the kind's sentence as well.
std::string with_detail(RvErrorKind k, const std::string& d) { return ryn::testing::rv_sentence(k) + "\nAyrıntı: " + d; }

// A client on its own endpoint, connected to `config`.
struct Client {
    // Members are destroyed in reverse order, so the session is let go before this reference to
    // the endpoint it runs on.
    net::quic::EndpointPtr endpoint;
    RvSessionPtr session;
};

// Binds a new IPv4 endpoint on a port picked by the system and connects with a new identity on
// each call, so clients do not collide on either. A failed connection is returned to the caller,
// since some tests expect one; a failed bind or client setup is recorded as a test failure.
asio::awaitable<base::Result<Client, TransportError>> connect_client(const RendezvousConfig& config, Duration timeout = 5s) {
    auto ep = net::quic::Endpoint::bind(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(ep.has_value());
    auto client = make_rendezvous_client(identity::DeviceIdentity::generate(), config.fingerprint);
    EXPECT_TRUE(client.has_value());
    auto clock = base::real_task_clock();
    auto s = co_await connect_rendezvous(timeout, *ep, *client, config, *clock);
    if (!s) co_return base::Err{std::move(s).error()};
    co_return Client{*ep, std::move(*s)};
}

TEST(RendezvousConnection, PingIsAnsweredWithTheObservedAddress) {
    RendezvousServerThread rv;
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto c = co_await connect_client(rv.config());
            // GoogleTest's ASSERT macros contain a plain return, which a coroutine may not have.
            // Coroutines here use the CO_ASSERT forms, or record the failure and co_return.
            if (!c) {
                ADD_FAILURE() << wire::transport_error_display(c.error());
                co_return;
            }
            EXPECT_TRUE((co_await send_rv_request(*c->session, kPing)).has_value());
            auto clock = base::real_task_clock();
            auto e = co_await next_rv_event(*c->session, 5s, *clock);
            EXPECT_TRUE(e.has_value());
            if (e) {
                auto* pong = std::get_if<Pong>(&*e);
                CO_ASSERT_TRUE(pong != nullptr);
                // There is no address translation on loopback, so the port the server saw has to
                // be the client's own local port.
                EXPECT_EQ(pong->observed_addr.port(), c->endpoint->local_address().port());
            }
            // An oversize request is refused before anything is written; the session goes on.
            const RvRequest oversize = Lookup{1, std::string(2000, '1')};
            // The id has 2000 characters and the rest of the encoding adds 31 bytes, hence the
            // 2031 in the expected text.
            auto big = co_await send_rv_request(*c->session, oversize);
            CO_ASSERT_FALSE(big.has_value());
            EXPECT_EQ(big.error().text(), "mesaj çok büyük: 2031 bayt");
            EXPECT_TRUE((co_await send_rv_request(*c->session, kPing)).has_value());
            // Had part of the large request been written, the server would have lost the frame
            // boundaries and this second ping would get no answer.
            auto again = co_await next_rv_event(*c->session, 5s, *clock);
            EXPECT_TRUE(again.has_value());
        },
        30s);
}

TEST(RendezvousConnection, AServerWithAnotherKeyIsRefusedAndNamed) {
    RendezvousServerThread rv;
    auto config = rv.config();
    // Copied before the change below: the error has to name the key the server really showed, not
    // the one that was expected.
    const auto real = config.fingerprint;
    config.fingerprint.back() ^= 1;  // another key, however much of the pin it shares
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto c = co_await connect_client(config);
            CO_ASSERT_FALSE(c.has_value());
            // A wrong key has its own kind, so the owner can tell it from a server that is merely
            // out of reach.
            EXPECT_EQ(c.error().rv_kind(), RvErrorKind::ServerIdentity);
            EXPECT_EQ(c.error().text(),
                      with_detail(RvErrorKind::ServerIdentity,
                                  "127.0.0.1:" + std::to_string(rv.port()) +
                                      " şu parmak izini sundu: " + identity::encode_hex_lower(real)));
        },
        30s);
    // The refused connection must leave no host behind in the server's count.
    EXPECT_EQ(rv.server().counters().hosts, 0u);
}

TEST(RendezvousConnection, OpeningFailuresBeforeAnyServer) {
    // A UDP socket that never answers stands for a server behind a firewall.
    asio::io_context sink_io;
    // The port is bound but nothing reads from it. A closed port could be answered with an ICMP
    // error, while here the packets just vanish and the timeout has to end the attempt.
    asio::ip::udp::socket silent(sink_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto silent_port = silent.local_endpoint().port();
    struct Case {
        const char* what;
        std::string server;
        Duration timeout;
        std::string detail;
    };
    // No case gets as far as a server certificate, so this pin is not compared with anything.
    const identity::Fingerprint any{};
    // A text that is not "name:port" or "[v6]:port" never reaches the resolver.
    const std::string not_split = asio::error::make_error_code(asio::error::service_not_found).message();
    // The first four addresses cannot be split into name and port. The fifth can, but yields no
    // IPv4 address for a socket bound to 127.0.0.1. The last one runs into its timeout of 500 ms,
    // which the text gives in whole seconds as 0.
    const Case cases[] = {
        {"no port", "127.0.0.1", 2s, "sunucu adı (127.0.0.1) çözülemedi: " + not_split},
        {"ipv6 without brackets", "::1:47625", 2s, "sunucu adı (::1:47625) çözülemedi: " + not_split},
        {"a bracket inside the brackets", "[::1]]:47625", 2s, "sunucu adı ([::1]]:47625) çözülemedi: " + not_split},
        {"no colon after the brackets", "[::1]47625", 2s, "sunucu adı ([::1]47625) çözülemedi: " + not_split},
        {"ipv6 only for an ipv4 socket", "[::1]:47625", 2s, "sunucu adı ([::1]:47625) bu ağ türü için bir adres vermedi"},
        {"nobody answers", "127.0.0.1:" + std::to_string(silent_port), 500ms,
         "127.0.0.1:" + std::to_string(silent_port) + ": 0 sn içinde bağlantı kurulamadı (UDP engelleniyor olabilir)"},
    };
    for (const auto& c : cases) {
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                const RendezvousConfig config{c.server, any};
                auto r = co_await connect_client(config, c.timeout);
                CO_ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().rv_kind(), RvErrorKind::Unreachable) << c.what;
                // Finding the text at position 0 is a prefix test: the message has to begin with
                // the expected sentence and detail, and may go on after them.
                EXPECT_EQ(r.error().text().rfind(with_detail(RvErrorKind::Unreachable, c.detail), 0), 0u)
                    << c.what << ": " << r.error().text();
            },
            30s);
    }
}

TEST(RendezvousConnection, ServerFaultsReachTheOwnerAsTheirFailures) {
    // One way for the server to misbehave and what two reads in a row must give. The code is used
    // by the closing cases and is 0 in the others.
    struct Case {
        const char* what;
        ryn::testing::ServerFault fault;
        std::uint64_t code;
        // The texts of the first and second next_rv_event (empty: an event is expected).
        std::string first;
        std::string second;
    };
    // Shared by the oversize frame and the bad CBOR: the owner sees the same text for both, with a
    // hint at a newer server.
    const std::string unreadable =
        with_detail(RvErrorKind::Version, "sunucunun yanıtı çözülemedi (sunucu daha yeni bir sürüm olabilir)");
    // The cases differ in whether the session survives. Bad CBOR sits in a complete frame, so the
    // reader can go on to the next one; after an oversize frame the second read finds the
    // connection closed. The closing codes also choose the kind: 2 gives Version, 4 gives
    // Unreachable.
    const Case cases[] = {
        {"oversize frame", ryn::testing::ServerFault::OversizeFrame, 0, unreadable,
         with_detail(RvErrorKind::Unreachable, "sunucu yanıt vermeden bağlantıyı kapattı")},
        {"bad cbor, then the answer", ryn::testing::ServerFault::BadCbor, 0, unreadable, ""},
        {"silence", ryn::testing::ServerFault::Silence, 0, with_detail(RvErrorKind::Unreachable, "sunucu 1 sn içinde yanıt vermedi"),
         ""},
        {"close 4", ryn::testing::ServerFault::CloseWithCode, 4,
         with_detail(RvErrorKind::Unreachable,
                     "sunucu yanıt vermeden bağlantıyı kapattı: sunucu bağlantıyı kapattı (kod 4: aynı kimlik başka "
                     "yerden bağlandı)"),
         ""},
        {"close 2", ryn::testing::ServerFault::CloseWithCode, 2,
         with_detail(RvErrorKind::Version,
                     "sunucu yanıt vermeden bağlantıyı kapattı: sunucu bağlantıyı kapattı (kod 2: mesaj anlaşılmadı)"),
         ""},
    };
    for (const auto& c : cases) {
        // A new server for each case, so that a fault or a closed connection does not carry over
        // into the next one. The fault is set before the client connects.
        RendezvousServerThread rv;
        rv.faults().set(c.fault, c.code);
        ryn::testing::NetworkLog log;
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                auto client = co_await connect_client(rv.config());
                if (!client) {
                    ADD_FAILURE() << c.what << ": " << wire::transport_error_display(client.error());
                    co_return;
                }
                auto clock = base::real_task_clock();
                EXPECT_TRUE((co_await send_rv_request(*client->session, kPing)).has_value());
                // The wait of 500 ms appears in the silence case's text as 1 second.
                auto first = co_await next_rv_event(*client->session, 500ms, *clock);
                CO_ASSERT_FALSE(first.has_value());
                EXPECT_EQ(first.error().text(), c.first) << c.what;
                if (c.fault == ryn::testing::ServerFault::BadCbor) {
                    auto second = co_await next_rv_event(*client->session, 5s, *clock);
                    // The bad frame cost one error and was counted, and the answer behind it still
                    // arrives on the same session.
                    EXPECT_TRUE(second.has_value() && std::holds_alternative<Pong>(*second)) << c.what;
                    EXPECT_EQ(client->session->undecodable_frames(), 1u);
                } else if (!c.second.empty()) {
                    auto second = co_await next_rv_event(*client->session, 5s, *clock);
                    CO_ASSERT_FALSE(second.has_value());
                    EXPECT_EQ(second.error().text(), c.second) << c.what;
                }
            },
            30s);
        if (c.fault == ryn::testing::ServerFault::OversizeFrame) {
            // The owner's text does not give the size, so the log has to: one line with the reason
            // and the 2000 bytes.
            auto lines = log.get();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("sunucudan okunamayan mesaj geldi: "), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("mesaj çok büyük: 2000 bayt"), std::string::npos) << lines[0];
        }
    }
}

// A frame holding a Registered event whose payload is exactly `payload_size` bytes (over 300).
// Past the encoder's own limit the device id is lengthened by hand: its text has a two-byte
// length, so one more character is one more payload byte.
std::vector<std::uint8_t> registered_frame(std::size_t payload_size) {
    // The same address goes into both encodings below, so its size cancels out when the id length
    // is worked out.
    const SocketAddress addr(asio::ip::make_address("127.0.0.1"), 1);
    // The encoder returns a whole frame; the 4 bytes taken off are the length prefix, which does
    // not count as payload.
    const auto payload_of = [&](std::size_t n) { return server::encode_rv_event(Registered{std::string(n, 'x'), addr})->size() - 4; };
    // Measures the payload for an id of 300 characters. CBOR stores text lengths from 256 to 65535
    // in two bytes, so from 300 upwards the overhead stays the same and each added character adds
    // one byte.
    const std::size_t base = payload_of(300);
    const std::size_t within = std::min<std::size_t>(payload_size, kRvMaxPayload);
    // If the overhead is h, base is 300 + h and the id gets within - h characters, which brings
    // the payload to exactly within bytes.
    auto frame = *server::encode_rv_event(Registered{std::string(300 + within - base, 'x'), addr});
    const std::size_t more = payload_size - within;
    if (more > 0) {
        // An offset and not an iterator, since the insertion below may move the buffer. The two
        // bytes just before the run hold the text length, high byte first.
        const auto run = std::search_n(frame.begin(), frame.end(), 300, std::uint8_t{'x'}) - frame.begin();
        // The shift binds tighter than the or, and the addition comes last. With one byte more, a
        // stored length of 03 E8 (1000) becomes 03 E9 (1001).
        const std::size_t text_len = (std::size_t{frame[run - 2]} << 8 | frame[run - 1]) + more;
        frame[run - 2] = static_cast<std::uint8_t>(text_len >> 8);
        frame[run - 1] = static_cast<std::uint8_t>(text_len);
        frame.insert(frame.begin() + run, more, std::uint8_t{'x'});
    }
    // The prefix has to match the lengthened payload, or the reader would wait for or cut off
    // bytes. It is written high byte first: 1025 becomes 00 00 04 01.
    const auto len = static_cast<std::uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    EXPECT_EQ(len, payload_size);
    return frame;
}

// A server that answers the first request with the given bytes, whatever they are.
struct RawServer {
    // One key serves both for the TLS credentials and for the fingerprint in config(), so a client
    // using that config accepts this server.
    identity::DeviceIdentity key = identity::DeviceIdentity::generate();
    net::quic::EndpointPtr endpoint;
    // Set once serving has ended, by whichever path. The test polls it to see that the server
    // coroutine has finished.
    bool done = false;

    // Has to succeed before config() or answer_once() is called, as both use the endpoint it
    // creates. A failure is recorded and returned as false, so the caller can stop.
    asio::awaitable<bool> start() {
        auto creds = identity::trust::make_tls_credentials(key);
        EXPECT_TRUE(creds.has_value());
        if (!creds) co_return false;
        auto any_key = std::make_shared<identity::trust::PinnedServerVerifier>(std::nullopt);
        auto config = std::make_shared<identity::trust::ServerConfig>();
        config->credentials = std::move(*creds);
        // The verifier is captured by value as a shared pointer, so it lives as long as the
        // callback in the config. It was made without a pin because the client's identity is new
        // on each connection.
        config->verify_client = [any_key](std::span<const std::uint8_t> der) { return any_key->check_certificate(der); };
        // QUIC requires both sides to agree on an application protocol; without the one the client
        // offers, the handshake would fail.
        config->alpn = {identity::trust::kRendezvousAlpn};
        net::quic::EndpointOptions options;
        options.server = config;
        auto ep = net::quic::Endpoint::bind(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0},
                                       options);
        EXPECT_TRUE(ep.has_value());
        if (!ep) co_return false;
        endpoint = *ep;
        co_return true;
    }
    RendezvousConfig config() const {
        return {"127.0.0.1:" + std::to_string(endpoint->local_address().port()), identity::fingerprint_of_key(key.public_key())};
    }
    // Stays open after the answer until the client closes: the client alone decides what the
    // answer was.
    asio::awaitable<void> answer_once(std::vector<std::uint8_t> bytes) {
        // The steps are in a separate coroutine so that its early returns still come back here and
        // set done; otherwise the test would wait for the full polling time after a failed
        // handshake.
        co_await serve(std::move(bytes));
        done = true;
    }

private:
    // Follows the client's order: connection, handshake, control stream, first request. The bytes
    // go out only after that request has been read, and they are written as they are, past the
    // encoder's size check.
    asio::awaitable<void> serve(std::vector<std::uint8_t> bytes) {
        auto incoming = co_await endpoint->accept();
        if (!incoming) co_return;
        auto conn = incoming->accept();
        if (!conn) co_return;
        auto connection = *conn;
        if (!co_await connection->established()) co_return;
        auto control = co_await connection->accept_bi();
        if (!control) co_return;
        auto request = co_await net::framing::read_frame(control->recv, kRvMaxPayload);
        if (!request) co_return;
        (void)co_await control->send.write_all(bytes);
        (void)co_await connection->closed();
    }
};

TEST(RendezvousConnection, EventsOfTheLimitAreReadOneByteMoreIsRefused) {
    struct Case {
        std::size_t payload;
        bool read;
    };
    // The two sizes lie on either side of the limit: 1024 bytes must be read, 1025 refused.
    for (const Case c : {Case{1024, true}, Case{1025, false}}) {
        SCOPED_TRACE(c.payload);
        ryn::testing::NetworkLog log;
        ryn::testing::run_with_limit(
            [&](asio::io_context&) -> asio::awaitable<void> {
                // Shared with the detached coroutine, which may still be using the server when
                // this one returns early.
                auto server = std::make_shared<RawServer>();
                CO_ASSERT_TRUE(co_await server->start());
                // A coroutine lambda keeps its captures in the lambda object, not in the coroutine
                // frame. It is therefore handed to co_spawn uncalled, which keeps the object alive
                // while the coroutine runs.
                auto serve = [server, bytes = registered_frame(c.payload)]() -> asio::awaitable<void> {
                    co_await server->answer_once(bytes);
                };
                const auto ex = co_await asio::this_coro::executor;
                asio::co_spawn(ex, std::move(serve), asio::detached);
                auto client = co_await connect_client(server->config());
                if (!client) {
                    ADD_FAILURE() << wire::transport_error_display(client.error());
                    co_return;
                }
                EXPECT_TRUE((co_await send_rv_request(*client->session, kPing)).has_value());
                auto clock = base::real_task_clock();
                auto event = co_await next_rv_event(*client->session, 2s, *clock);
                if (c.read) {
                    CO_ASSERT_TRUE(event.has_value());
                    auto* registered = std::get_if<Registered>(&*event);
                    CO_ASSERT_TRUE(registered != nullptr);
                    // Nearly the whole payload is the id, so a length above 900 shows that the
                    // long text arrived and was not cut short.
                    EXPECT_GT(registered->device_id.size(), 900u);
                } else {
                    CO_ASSERT_FALSE(event.has_value());
                    EXPECT_EQ(event.error().rv_kind(), RvErrorKind::Version);
                }
                // The server is waiting for the connection to close, so done cannot become true
                // after a normal answer until the session is released here.
                client->session.reset();  // closes the connection
                // At most 500 pauses of 10 ms, about 5 seconds, which stays well inside the 30
                // second limit.
                for (int i = 0; i < 500 && !server->done; ++i) {
                    asio::steady_timer pause(ex, 10ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                EXPECT_TRUE(server->done);
            },
            30s);
        const auto lines = log.get();
        if (c.read) {
            // The streamed message is evaluated only when the check fails, that is when there is a
            // line, so front() is not called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("mesaj çok büyük: 1025 bayt"), std::string::npos) << lines[0];
        }
    }
}

TEST(RendezvousConnection, AServerRestartIsAStatelessReset) {
    RendezvousServerThread rv;
    ryn::testing::run_with_limit(
        [&](asio::io_context&) -> asio::awaitable<void> {
            auto client = co_await connect_client(rv.config());
            CO_ASSERT_TRUE(client.has_value());
            // After the restart the server no longer knows this connection, while the client still
            // believes it is open.
            EXPECT_TRUE(rv.server().restart().has_value());
            auto clock = base::real_task_clock();
            (void)co_await send_rv_request(*client->session, kPing);
            // The ping before this makes the client send a packet, and the server can answer a
            // packet of an unknown connection only with a reset. The send result is ignored
            // because the loss shows up here, in the read.
            auto e = co_await next_rv_event(*client->session, 5s, *clock);
            CO_ASSERT_FALSE(e.has_value());
            EXPECT_EQ(e.error().text(),
                      with_detail(RvErrorKind::Unreachable,
                                  "sunucu yanıt vermeden bağlantıyı kapattı: sunucu bağlantıyı sıfırladı (yeniden "
                                  "başlamış olabilir)"));
            // The same loss seen through the close reason: the owner gets a sentence of its own
            // for a reset, and no long wait, since the server may be back at once.
            auto text = rv_close_text(client->session->connection()->close_reason());
            EXPECT_EQ(text.message, "Molvenia bağlantı sunucusu bağlantıyı sıfırladı (sunucu yeniden başlatılmış olabilir). Kendiliğinden yeniden denenecek.");
            EXPECT_FALSE(text.long_wait);
        },
        30s);
}

TEST(RendezvousConnection, CloseTexts) {
    using net::quic::CloseKind;
    // A close reason and the three things derived from it: the sentence for the user, the
    // technical detail and whether to wait long before the next try. No reason at all is a case
    // too.
    struct Case {
        std::optional<net::quic::CloseReason> reason;
        std::string message;
        std::string detail;
        bool long_wait;
    };
    const auto unreachable = ryn::testing::rv_sentence(RvErrorKind::Unreachable);
    // The long wait is set for codes 4 and 1, where trying again soon would meet the same refusal.
    // A server that is shutting down, a timeout and an unknown code such as 42 keep the short
    // wait. Code 4 also has its own sentence here, although next_rv_event reports it as
    // Unreachable.
    const Case cases[] = {
        {std::nullopt, unreachable, "sunucu kontrol akışını kapattı (neden bildirilmedi)", false},
        {net::quic::CloseReason{CloseKind::application, 4, ""},
         "Bu kimlikle başka bir uygulama bağlandı. Aynı kimlik aynı anda yalnızca tek bir yerde çevrimiçi olabilir; öbür "
         "uygulama kapatılınca bu bilgisayar yeniden bağlanır.",
         "sunucu bağlantıyı kapattı (kod 4: aynı kimlik başka yerden bağlandı)", true},
        {net::quic::CloseReason{CloseKind::application, 1, ""}, ryn::testing::rv_sentence(RvErrorKind::Version),
         "sunucu bağlantıyı kapattı (kod 1: mesaj çok büyük)", true},
        {net::quic::CloseReason{CloseKind::application, 6, ""},
         "Molvenia bağlantı sunucusu kapandığını bildirdi. Sunucu yeniden açılınca kendiliğinden bağlanılacak.",
         "sunucu bağlantıyı kapattı (kod 6: sunucu kapanıyor)", false},
        {net::quic::CloseReason{CloseKind::application, 7, ""}, unreachable,
         "sunucu bağlantıyı kapattı (kod 7: kimlik okunamadı)", false},
        {net::quic::CloseReason{CloseKind::application, 42, ""}, unreachable, "sunucu bağlantıyı kapattı (kod 42: bilinmeyen kod)",
         false},
        {net::quic::CloseReason{CloseKind::idle_timeout, 0, ""}, unreachable, "sunucudan yanıt gelmedi (zaman aşımı)", false},
        {net::quic::CloseReason{CloseKind::local, 0, ""}, unreachable, "bağlantı bu tarafta kapatıldı", false},
    };
    for (const auto& c : cases) {
        auto t = rv_close_text(c.reason);
        EXPECT_EQ(t.message, c.message);
        EXPECT_EQ(t.detail, c.detail);
        EXPECT_EQ(t.long_wait, c.long_wait);
    }
    const auto refused = describe_server_close({CloseKind::transport, net::quic::kConnectionRefused, ""});
    // The part in brackets is left open; the check covers just the fixed beginning, which tells a
    // transport-level refusal from a close with an application code.
    EXPECT_EQ(refused.rfind("sunucu bağlantıyı reddetti ya da kapattı (", 0), 0u) << refused;
}

}  // namespace
}  // namespace ryn::rendezvous
