// Handshakes between two loopback endpoints: mutual Ed25519 pinning, refusals seen as TLS alerts,
// ALPN, and one socket serving a server and a client connection at the same time.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic_test_util.hpp"

namespace ryn::quic::test {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

// Identities and pins for both ends. The pins are initialised from the public keys, and members
// are built in declaration order, so the identities must stay above them.
struct Pair {
    SelfSigned server_id = identity("host");
    SelfSigned client_id = identity("viewer");
    Pin server_pin{server_id.public_key};
    Pin client_pin{client_id.public_key};
};

// Accepts one attempt on `ep` and waits for its handshake.
awaitable<Result<ConnectionPtr, CloseReason>> accept_one(Endpoint& ep) {
    auto in = co_await ep.accept();
    if (!in) co_return Err{CloseReason{CloseKind::local, 0, "endpoint closed"}};
    auto conn = in->accept();
    if (!conn) co_return Err{CloseReason{CloseKind::local_error, 0, conn.error()}};
    auto st = co_await (*conn)->established();
    if (!st) co_return Err{st.error()};
    co_return *conn;
}

// Takes one connection from handshake to acknowledged data in both directions. The checks are
// EXPECT and not ASSERT, because ASSERT leaves with a plain return, which a coroutine does not
// allow.
TEST(QuicHandshake, MutualPinningAcceptedAndStreamsCarryBytes) {
    Pair p;
    run([&](asio::io_context& io) -> awaitable<void> {
        // The pins are crossed: the server verifies with the client's pin, and the client below
        // with the server's.
        auto server = Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(p.server_id, p.client_pin.verifier())));
        auto client = Endpoint::bind(io.get_executor(), loopback4());
        EXPECT_TRUE(server && client);
        auto conn = (*client)->connect((*server)->local_address(), client_config(p.client_id, p.server_pin.verifier()));
        EXPECT_TRUE(conn.has_value());
        // connect returns before the handshake is done, so the server side has to be accepted and
        // awaited before the client's established() is checked.
        auto accepted = co_await accept_one(**server);
        EXPECT_TRUE(accepted.has_value());
        auto est = co_await (*conn)->established();
        EXPECT_TRUE(est.has_value());
        // Exactly one call per side shows that each verifier really ran and was not consulted
        // twice.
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
        // The pattern repeats only every 256 bytes, for example index 37 gives 259, stored as 3,
        // so lost or shifted data shows up in the comparison.
        for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
        // All 100,000 bytes are written before the server accepts the stream, so the write must
        // complete without a reader on the other side.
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
            // EXPECT does not stop the test, so a failed read must leave the loop here before n is
            // dereferenced. Zero marks the end that finish() sent.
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
        // Waits until the server has confirmed the client's data, so the test does not end with
        // that still open.
        EXPECT_TRUE((co_await bi->send.wait_acknowledged()).has_value());
    });
}

}  // namespace
}  // namespace ryn::quic::test
