// The frame readers and writers run unchanged on QUIC stream halves.

#include <gtest/gtest.h>

#include "net/framing/framing.hpp"
#include "wire/transport_error.hpp"
#include "testing/net/quic_loopback.hpp"

namespace ryn::net::quic {

using namespace ryn::testing;

namespace {

using asio::awaitable;

// Sends two equal frames over one bidirectional stream, reads both back on the server, then resets
// the sending half so that a third read fails with an error whose text carries the reset code.
TEST(QuicFraming, LargeFramesRoundTripAndResetsReadAsTransportText) {
    SelfSigned server_id = self_signed("host"), client_id = self_signed("viewer");
    Pin server_pin{server_id.public_key}, client_pin{client_id.public_key};
    run([&](asio::io_context& io) -> awaitable<void> {
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), server_options(server_config(server_id, client_pin.verifier())));
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto conn = *client->connect(server->local_address(), client_config(client_id, server_pin.verifier()));
        auto in = co_await server->accept();
        auto sconn = *in->accept();
        EXPECT_TRUE((co_await conn->established()).has_value());

        auto bi = co_await conn->open_bi();
        // The four-byte prefix counts the payload alone: 0x00030d40 is 3 * 65536 + 13 * 256 + 64 =
        // 200000, with the top byte left zero.
        std::vector<std::uint8_t> frame(4 + 200'000);
        frame[1] = 0x03;
        frame[2] = 0x0d;
        frame[3] = 0x40;  // 200000 big-endian
        for (std::size_t i = 4; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
        EXPECT_TRUE((co_await framing::send_frame_bytes(bi->send, frame)).has_value());
        EXPECT_TRUE((co_await framing::send_frame_bytes(bi->send, frame)).has_value());

        // Accepting comes after the writes because a QUIC peer learns of a new stream only from
        // frames sent on it.
        auto acc = co_await sconn->accept_bi();
        for (int i = 0; i < 2; ++i) {
            auto payload = co_await framing::read_frame(acc->recv, 262'144);
            EXPECT_TRUE(payload.has_value());
            if (payload) {
                // The four-iterator form also compares lengths, so a short payload fails too.
                EXPECT_TRUE(std::equal(payload->begin(), payload->end(), frame.begin() + 4, frame.end()));
            }
        }
        // Reset only once both frames are read, since a reset may discard bytes the receiver has
        // not yet taken.
        EXPECT_TRUE(bi->send.reset(7).has_value());
        auto after = co_await framing::read_frame(acc->recv, 262'144);
        EXPECT_FALSE(after.has_value());
        if (!after) {
            EXPECT_EQ(wire::transport_error_display(after.error()).find("stream reset by peer: error 7") != std::string::npos, true)
                << wire::transport_error_display(after.error());
        }
    });
}

}  // namespace
}  // namespace ryn::net::quic
