// What the endpoint does with datagrams that are not part of a connection: version negotiation
// in both directions, and silence for anything that is not QUIC.

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>

#include "testing/net/quic_loopback.hpp"

namespace ryn::net::quic {

using namespace ryn::testing;

namespace {

using asio::awaitable;
using asio::ip::udp;

// Waits for one datagram and returns its bytes, or nullopt once the limit passes, in which case
// the sender's address is not written to `from`. The buffer and `sender` live in this coroutine's
// frame because the receive writes into them while it is suspended.
awaitable<std::optional<std::vector<std::uint8_t>>> receive(udp::socket& s, std::chrono::milliseconds limit,
                                                           udp::endpoint* from = nullptr) {
    std::vector<std::uint8_t> buf(2048);
    udp::endpoint sender;
    auto op = [&]() -> awaitable<std::size_t> {
        co_return co_await s.async_receive_from(asio::buffer(buf), sender, asio::use_awaitable);
    };
    auto waiting = op();
    auto n = co_await within(std::move(waiting), limit);
    if (!n) co_return std::nullopt;
    buf.resize(*n);
    if (from) *from = sender;
    co_return buf;
}

TEST(QuicWire, UnknownVersionGetsVersionNegotiationAndGarbageGetsNothing) {
    SelfSigned id = self_signed("host");
    Pin pin{id.public_key};
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(id, pin.verifier())));
        udp::socket raw(io, loopback4());
        // punch and relay datagrams and other short non-QUIC bytes: no answer
        std::vector<std::vector<std::uint8_t>> silent = {{0x00, 0x52, 0x50},
                                                         {'R', 'Y', 'N', 'R', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                                         {0xff}};
        for (auto& d : silent) co_await raw.async_send_to(asio::buffer(d), server->local_address(), asio::use_awaitable);
        // One wait covers all three datagrams, since an answer to any of them would arrive on this
        // same socket. It has to run before the next send, whose reply would otherwise be mistaken
        // for one of theirs.
        EXPECT_FALSE((co_await receive(raw, std::chrono::milliseconds(100))).has_value());
        // a short-header packet for no known connection: a stateless reset, smaller than it
        std::vector<std::uint8_t> stray(100, 0x41);
        // The top two bits of 0x41 are 01: short header form with the fixed bit set. The reset
        // must look the same, hence the 0xc0 mask below.
        co_await raw.async_send_to(asio::buffer(stray), server->local_address(), asio::use_awaitable);
        auto reset = co_await receive(raw, std::chrono::milliseconds(2000));
        EXPECT_TRUE(reset.has_value());
        if (reset) {
            EXPECT_LT(reset->size(), stray.size());
            EXPECT_EQ((*reset)[0] & 0xc0, 0x40);
        }

        std::vector<std::uint8_t> initial(1200, 0);
        // A long header by hand: first byte 0xc0, version 0x1a2a3a4a, then two connection IDs of 8
        // bytes, each after its length. The zeros behind it fill the datagram to 1200 bytes, the
        // least QUIC allows for a client's Initial.
        std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
        std::copy(std::begin(head), std::end(head), initial.begin());
        co_await raw.async_send_to(asio::buffer(initial), server->local_address(), asio::use_awaitable);
        auto vn = co_await receive(raw, std::chrono::milliseconds(2000));
        EXPECT_TRUE(vn.has_value());
        if (vn) {
            EXPECT_GE(vn->size(), 7u);
            // The OR is zero only if all four version bytes are zero.
            EXPECT_EQ((*vn)[1] | (*vn)[2] | (*vn)[3] | (*vn)[4], 0);  // version 0: negotiation
        }
    });
}

TEST(QuicWire, ClientGivesUpOnVersionNegotiation) {
    SelfSigned id = self_signed("viewer");
    Pin pin{self_signed("host").public_key};
    run([&](asio::io_context& io) -> awaitable<void> {
        udp::socket fake_server(io, loopback4());
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto conn = *client->connect(fake_server.local_endpoint(), client_config(id, pin.verifier()));
        udp::endpoint from;
        auto initial = co_await receive(fake_server, std::chrono::milliseconds(2000), &from);
        EXPECT_TRUE(initial.has_value());
        if (!initial) co_return;
        ngtcp2_version_cid vc;
        // The 16 is the ID length to assume for short headers; a long header such as this Initial
        // carries its own lengths. The IDs in `vc` point into `initial`, which must therefore
        // outlive the write below.
        EXPECT_EQ(ngtcp2_pkt_decode_version_cid(&vc, initial->data(), initial->size(), 16), 0);
        std::uint8_t out[256];
        const std::uint32_t only[] = {0x1a2a3a4a};
        // The IDs are swapped: the client's source ID becomes the destination, as the client drops
        // a negotiation packet that does not echo its IDs. The only version offered is one it does
        // not speak, so there is nothing to fall back to.
        auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, 0, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, only, 1);
        EXPECT_GT(n, 0);
        co_await fake_server.async_send_to(asio::buffer(out, static_cast<std::size_t>(n)), from, asio::use_awaitable);
        auto st = co_await conn->established();
        EXPECT_FALSE(st.has_value());
        if (!st) {
            EXPECT_EQ(st.error().kind, CloseKind::version_mismatch);
        }
    });
}

}  // namespace
}  // namespace ryn::net::quic
