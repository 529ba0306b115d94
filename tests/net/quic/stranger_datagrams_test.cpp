// What anyone can send a server endpoint before any authentication: protected Initials whose
// ClientHello the connection cannot use, and Initials of QUIC versions the endpoint does not speak.
// The endpoint must refuse them and go on serving proper clients.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>

#include <vector>

#include "testing/net/quic_initial.hpp"
#include "testing/net/quic_loopback.hpp"

namespace ryn::net::quic {

using namespace ryn::testing;

namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using udp = asio::ip::udp;

// Accepts every attempt, as the host does before it looks at a peer, and keeps the connections.
awaitable<void> accept_all(Endpoint& ep, std::vector<ConnectionPtr>& out) {
    for (;;) {
        auto in = co_await ep.accept();
        if (!in) co_return;
        auto c = in->accept();
        if (c) out.push_back(std::move(*c));
    }
}

struct StrangerRig : PinnedPeers {

    EndpointPtr bind_server(asio::io_context& io) {
        auto ep = Endpoint::bind(io.get_executor(), loopback4(), server_options(server_cfg()));
        EXPECT_TRUE(ep.has_value());
        return std::move(*ep);
    }

    // A proper client completes a handshake with `server` and one stream carries bytes both ways.
    awaitable<bool> proper_session(asio::io_context& io, Endpoint& server, std::vector<ConnectionPtr>& accepted) {
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto conn = *client->connect(server.local_address(), client_cfg());
        auto est = co_await within(conn->established(), 5000ms);
        if (!est || !est->has_value()) co_return false;
        auto bi = co_await conn->open_bi();
        const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
        if (!bi || !(co_await bi->send.write_all(ping)).has_value() || !bi->send.finish()) co_return false;
        // The last accepted connection is the proper client's.
        for (int i = 0; i < 100 && (accepted.empty() || !accepted.back()->is_established()); ++i) co_await sleep_for(10ms);
        if (accepted.empty()) co_return false;
        auto peer = co_await within(accepted.back()->accept_bi(), 5000ms);
        if (!peer || !peer->has_value()) co_return false;
        auto got = co_await read_to_end((*peer)->recv);
        conn->close(0, {});
        co_return got.has_value() && *got == std::vector<std::uint8_t>(std::begin(ping), std::end(ping));
    }
};

std::vector<std::uint8_t> scid_bytes() { return std::vector<std::uint8_t>(8, 0x5c); }

// The first datagram the raw socket receives within `limit`, if any.
awaitable<std::optional<std::vector<std::uint8_t>>> receive_within(udp::socket& s, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> buf(2048);
    udp::endpoint from;
    auto n = co_await within(s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable), limit);
    if (!n) co_return std::nullopt;
    buf.resize(*n);
    co_return buf;
}

std::uint32_t version_of(const std::vector<std::uint8_t>& pkt) {
    return (std::uint32_t{pkt[1]} << 24) | (std::uint32_t{pkt[2]} << 16) | (std::uint32_t{pkt[3]} << 8) | pkt[4];
}

// The versions listed by a Version Negotiation packet.
std::vector<std::uint32_t> negotiated_versions(const std::vector<std::uint8_t>& pkt) {
    std::size_t at = 5;
    at += 1 + pkt.at(at);  // destination connection ID
    at += 1 + pkt.at(at);  // source connection ID
    std::vector<std::uint32_t> out;
    for (; at + 4 <= pkt.size(); at += 4)
        out.push_back((std::uint32_t{pkt[at]} << 24) | (std::uint32_t{pkt[at + 1]} << 16) |
                      (std::uint32_t{pkt[at + 2]} << 8) | pkt[at + 3]);
    return out;
}

TEST(StrangerDatagrams, UnusableClientHelloIsRefusedAndTheEndpointServesOn) {
    auto other_scid = std::vector<std::uint8_t>(8, 0x77);
    const auto hello = client_hello({.transport_parameters = true, .source_cid = scid_bytes()});
    constexpr std::uint8_t kInitialType = 0x00, kRetryType = 0x30;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> crypto;
        std::uint16_t crypto_offset;
        std::uint8_t reply_type;                   // the long-header packet type the stranger hears
        std::optional<std::uint64_t> close_code;   // the transport error the attempt ends with
    } cases[] = {
        {"no transport parameters", client_hello({.transport_parameters = false, .source_cid = scid_bytes()}), 0,
         kInitialType, 0x100 + 109},  // TLS alert missing_extension
        // The TLS layer speaks TLS 1.3 with Ed25519 signatures only.
        {"a TLS 1.2 ClientHello", client_hello({.source_cid = scid_bytes(), .tls13 = false}), 0, kInitialType,
         0x100 + 40},  // handshake_failure
        {"a ClientHello offering only ECDSA signatures",
         client_hello({.source_cid = scid_bytes(), .signature_scheme = 0x0403}), 0, kInitialType, 0x100 + 40},  // handshake_failure
        {"a ClientHello offering only RSA-PSS signatures",
         client_hello({.source_cid = scid_bytes(), .signature_scheme = 0x0804}), 0, kInitialType, 0x100 + 40},
        {"transport parameters naming another source ID",
         client_hello({.transport_parameters = true, .source_cid = other_scid}), 0, kInitialType, std::nullopt},
        {"a ServerHello from the client", {0x02, 0x00, 0x00, 0x04, 0x03, 0x03, 0x00, 0x00}, 0, kInitialType,
         std::nullopt},
        {"an unknown handshake message", {0xfe, 0x00, 0x00, 0x02, 0x00, 0x00}, 0, kInitialType, std::nullopt},
        // Data that does not start the stream: ngtcp2 wants the address validated first.
        {"ClientHello bytes past the start of the stream", hello, 100, kRetryType, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StrangerRig rig;
        run([&](asio::io_context& io) -> awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto server = rig.bind_server(io);
            std::vector<ConnectionPtr> accepted;
            auto scenario = [&]() -> awaitable<void> {
                udp::socket raw(io, loopback4());
                auto pkt = protected_initial({.crypto_offset = c.crypto_offset}, c.crypto);
                co_await raw.async_send_to(asio::buffer(pkt), server->local_address(), asio::use_awaitable);
                // The stranger hears a close in the Initial space of version 1, or a Retry.
                auto reply = co_await receive_within(raw, 2000ms);
                EXPECT_TRUE(reply.has_value());
                if (reply && reply->size() >= 5) {
                    EXPECT_EQ((*reply)[0] & 0x80, 0x80);
                    EXPECT_EQ((*reply)[0] & 0x30, c.reply_type);
                    EXPECT_EQ(version_of(*reply), kVersion1);
                }
                EXPECT_TRUE(co_await rig.proper_session(io, *server, accepted));
                // The refused attempt is not left open.
                if (accepted.empty()) {
                    ADD_FAILURE() << "the stranger's attempt never reached the accept loop";
                    co_return;
                }
                EXPECT_FALSE(accepted.front()->is_established());
                auto closed = co_await within(accepted.front()->closed(), 5000ms);
                EXPECT_TRUE(closed.has_value());
                if (closed && c.close_code) {
                    EXPECT_EQ(closed->code, *c.close_code) << closed->describe();
                }
            };
            co_await (accept_all(*server, accepted) || scenario());
            server->close(0, {});
        });
    }
}

TEST(StrangerDatagrams, OnlyVersionOneIsSpoken) {
    const auto hello = client_hello({.transport_parameters = true, .source_cid = scid_bytes()});
    struct Case {
        const char* what;
        std::uint32_t version;
        std::size_t size;
        std::optional<std::uint32_t> reply_version;  // none: no reply at all; 0: version negotiation
    } cases[] = {
        {"version 1 gets on with the handshake", kVersion1, kInitialDatagramSize, kVersion1},
        {"the version 2 draft is told what we speak", kVersion2Draft, kInitialDatagramSize, 0u},
        {"draft 29 is told what we speak", 0xff00001d, kInitialDatagramSize, 0u},
        {"draft 32 is told what we speak", 0xff000020, kInitialDatagramSize, 0u},
        {"an unknown version is told what we speak", 0x1a2a3a4a, kInitialDatagramSize, 0u},
        {"a short datagram of another version gets nothing", kVersion2Draft, 600, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StrangerRig rig;
        run([&](asio::io_context& io) -> awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto server = rig.bind_server(io);
            std::vector<ConnectionPtr> accepted;
            auto scenario = [&]() -> awaitable<void> {
                udp::socket raw(io, loopback4());
                auto pkt = protected_initial({.version = c.version, .datagram_size = c.size}, hello);
                co_await raw.async_send_to(asio::buffer(pkt), server->local_address(), asio::use_awaitable);
                auto reply = co_await receive_within(raw, c.reply_version ? 2000ms : 300ms);
                EXPECT_EQ(reply.has_value(), c.reply_version.has_value());
                if (!reply || !c.reply_version || reply->size() < 7) co_return;
                EXPECT_EQ((*reply)[0] & 0x80, 0x80);
                EXPECT_EQ(version_of(*reply), *c.reply_version);
                if (*c.reply_version == 0) {
                    EXPECT_EQ(negotiated_versions(*reply), std::vector<std::uint32_t>{kVersion1});
                    // Nothing of the attempt reaches the application.
                    co_await sleep_for(50ms);
                    EXPECT_TRUE(accepted.empty());
                } else {
                    EXPECT_EQ(accepted.size(), 1u);
                }
            };
            co_await (accept_all(*server, accepted) || scenario());
            server->close(0, {});
        });
    }
}

}  // namespace
}  // namespace ryn::net::quic
