// Handshakes over loopback QUIC between a host built with the host server configuration and
// viewers built with the viewer client configuration: pinning, access lists, key types.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic/endpoint.hpp"
#include "identity/trust/client_config.hpp"
#include "identity/trust/credentials.hpp"
#include "net/quic/peer_identity.hpp"
#include "testing/run_coro.hpp"
#include "testing/trust_fixtures.hpp"
#include "wire/close_codes.hpp"

using namespace ryn;
using namespace ryn::identity::trust;
using namespace std::chrono_literals;
using asio::awaitable;
using identity::DeviceIdentity;
using identity::fingerprint_of_key;

namespace {

// Port 0 lets the system pick a free port, so tests can run side by side; attempt() reads the real
// one from local_address().
asio::ip::udp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

// Runs one coroutine test body under a time limit, so a handshake that never finishes fails the
// test instead of hanging it.
template <class F>
void run(F body, std::chrono::seconds limit = 20s) {
    ryn::testing::run_with_limit(std::move(body), limit, "handshake");
}

// Holds both connection pointers so that the caller can still inspect peers, close reasons and
// ALPN after attempt() returns. A side that never got a connection leaves its pointer null and its
// flag false.
struct Outcome {
    bool client_ok = false;
    bool server_ok = false;
    ryn::net::quic::ConnectionPtr client;
    ryn::net::quic::ConnectionPtr server;
};

// One attempt from `client` to `server`; waits for both sides' handshake results.
awaitable<Outcome> attempt(ryn::net::quic::Endpoint& server, ryn::net::quic::Endpoint& client, const ryn::identity::trust::ClientConfigPtr& config) {
    Outcome out;
    // connect() comes before accept() because the server has nothing to accept until the client
    // has started. It is not awaited: the result of the handshake arrives later through
    // established().
    auto conn = client.connect(server.local_address(), config);
    // EXPECT with an explicit co_return replaces ASSERT in these coroutines, because ASSERT
    // expands to a plain return, which a coroutine may not contain.
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return out;
    out.client = *conn;
    auto incoming = co_await server.accept();
    EXPECT_TRUE(incoming.has_value());
    if (incoming) {
        auto accepted = incoming->accept();
        if (accepted) {
            out.server = *accepted;
            out.server_ok = (co_await out.server->established()).has_value();
        }
    }
    // Awaited even when the server side failed, so a refusal by either end is seen from both.
    out.client_ok = (co_await out.client->established()).has_value();
    co_return out;
}

// Lowers the starting round-trip estimate on a copy, leaving the caller's configuration as it was.
// QUIC derives its first retransmission timers from this estimate: at about three times its value,
// 333 ms would mean waiting roughly a second after a lost packet, and 10 ms about 30 ms.
ryn::identity::trust::ClientConfigPtr fast(ryn::identity::trust::ClientConfigPtr config) {
    auto c = std::make_shared<ryn::identity::trust::ClientConfig>(*config);
    c->transport.initial_rtt = 10ms;
    return c;
}

// A host identity with the access policy its server configuration refers to. The policy is shared,
// so a test can change the lists after the configuration has been built. A default policy has no
// allow list and blocks nobody.
struct Host {
    DeviceIdentity id = DeviceIdentity::generate();
    std::shared_ptr<identity::AccessPolicy> policy = std::make_shared<identity::AccessPolicy>();
    identity::Fingerprint fingerprint() const { return fingerprint_of_key(id.public_key()); }
};

}  // namespace

// Runs one full handshake per row and expects both ends to agree on the result, whichever of them
// did the refusing.
TEST(TrustHandshake, Table) {
    Host host;
    const DeviceIdentity viewer = DeviceIdentity::generate();
    const auto viewer_fp = fingerprint_of_key(viewer.public_key());
    const auto stranger_fp = fingerprint_of_key(DeviceIdentity::generate().public_key());

    struct Case {
        const char* what;
        // No value means that there is no allow list and any device not blocked may enter; an
        // empty set is a list that admits nobody. The first and fifth rows differ in this alone.
        std::optional<identity::FingerprintSet> allow;
        identity::FingerprintSet deny;
        std::optional<identity::Fingerprint> pin;  // what the viewer expects of the host
        bool ecdsa_viewer;
        bool admitted;
    } cases[] = {
        {"unknown host accepted", std::nullopt, {}, std::nullopt, false, true},
        {"pinned host with its own key", std::nullopt, {}, host.fingerprint(), false, true},
        {"pinned host with another key", std::nullopt, {}, stranger_fp, false, false},
        {"blocked device", std::nullopt, {viewer_fp}, std::nullopt, false, false},
        {"present but empty allow list", identity::FingerprintSet{}, {}, std::nullopt, false, false},
        {"on the allow list", identity::FingerprintSet{viewer_fp}, {}, std::nullopt, false, true},
        {"block list wins", identity::FingerprintSet{viewer_fp}, {viewer_fp}, std::nullopt, false, false},
        {"viewer certificate not Ed25519", std::nullopt, {}, std::nullopt, true, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both lists are replaced in each round because the rows share one policy object;
        // otherwise the block from the fourth row would still refuse the viewer in the sixth.
        host.policy->replace_denylist(c.deny);
        host.policy->replace_allowlist(c.allow);
        auto server_cfg = build_host_server_config(host.id, host.policy);
        ASSERT_TRUE(server_cfg);
        // A fresh verifier per row keeps a mismatch recorded by one row from showing up in the
        // next.
        auto verifier = std::make_shared<PinnedServerVerifier>(c.pin);
        auto client_cfg = build_viewer_client_config(viewer, verifier, 10ms);
        ASSERT_TRUE(client_cfg);
        ryn::identity::trust::ClientConfigPtr cfg = *client_cfg;
        if (c.ecdsa_viewer) {
            // The credentials are swapped on a copy of the finished configuration, so this row
            // still uses the pin check and transport settings of a normal viewer. The certificate
            // alone makes the host refuse it.
            auto changed = std::make_shared<ryn::identity::trust::ClientConfig>(*cfg);
            changed->credentials = ryn::testing::ecdsa_credentials();
            cfg = changed;
        }

        run([&](asio::io_context& io) -> awaitable<void> {
            ryn::net::quic::EndpointOptions opts;
            opts.server = *server_cfg;
            auto server = ryn::net::quic::Endpoint::bind(io.get_executor(), loopback(), opts);
            auto client = ryn::net::quic::Endpoint::bind(io.get_executor(), loopback());
            EXPECT_TRUE(server && client);
            if (!server || !client) co_return;
            auto out = co_await attempt(**server, **client, cfg);
            // For a blocked viewer the refusal happens on the host, yet the client must report
            // failure too: established() may not succeed on the client's own checks alone.
            EXPECT_EQ(out.client_ok, c.admitted);
            EXPECT_EQ(out.server_ok, c.admitted);
            if (c.admitted) {
                // The viewer learns the host's key, the host the viewer's.
                auto seen = peer_identity(*out.client);
                EXPECT_TRUE(seen);
                if (seen) {
                    EXPECT_EQ(seen->fingerprint, host.fingerprint());
                }
                auto viewer_seen = peer_identity(*out.server);
                EXPECT_TRUE(viewer_seen);
                if (viewer_seen) {
                    EXPECT_EQ(viewer_seen->fingerprint, viewer_fp);
                }
                // Also holds for rows without a pin, where any readable key is accepted and there
                // is nothing to mismatch.
                EXPECT_FALSE(verifier->mismatch());
            }
            // True for the stranger_fp row alone. The verifier must then hold the key that was
            // presented, not the one that was expected.
            if (c.pin && *c.pin != host.fingerprint()) {
                EXPECT_EQ(verifier->mismatch(), host.fingerprint());  // the key the host presented
            }
            (*server)->close(12, "paylasim durduruldu");
            (*client)->close(0, "");
        });
    }
}

TEST(TrustHandshake, NoResumptionPastAChangedBlockList) {
    // A second connection made with the same client configuration presents and has its client
    // certificate checked again: a device blocked in between is refused.
    Host host;
    const DeviceIdentity viewer = DeviceIdentity::generate();
    auto server_cfg = build_host_server_config(host.id, host.policy);
    // The pin matches the host, so the client has no reason of its own to refuse; the second
    // failure can come from the block list alone.
    auto client_cfg = build_viewer_client_config(viewer, std::make_shared<PinnedServerVerifier>(host.fingerprint()), 10ms);
    ASSERT_TRUE(server_cfg && client_cfg);
    run([&](asio::io_context& io) -> awaitable<void> {
        ryn::net::quic::EndpointOptions opts;
        opts.server = *server_cfg;
        auto server = ryn::net::quic::Endpoint::bind(io.get_executor(), loopback(), opts);
        auto client = ryn::net::quic::Endpoint::bind(io.get_executor(), loopback());
        EXPECT_TRUE(server && client);
        if (!server || !client) co_return;
        // Must succeed first. It shows that the viewer is welcome before the block, and gives the
        // client a finished session that a later connection could otherwise try to resume.
        auto first = co_await attempt(**server, **client, *client_cfg);
        EXPECT_TRUE(first.client_ok && first.server_ok);
        // The running server is not rebuilt or rebound. Its configuration holds the same policy
        // object, so the new list applies to the next handshake.
        host.policy->replace_denylist({fingerprint_of_key(viewer.public_key())});
        auto second = co_await attempt(**server, **client, *client_cfg);
        EXPECT_FALSE(second.client_ok);
        EXPECT_FALSE(second.server_ok);
        (*server)->close(12, "paylasim durduruldu");
        (*client)->close(0, "");
    });
}

// Covers the check made after the handshake. The connection is opened without a pin, then
// verify_peer_identity compares the peer's key with three expectations in turn.
TEST(TrustHandshake, VerifyPeerIdentityClosesOnAWrongKey) {
    Host host;
    const DeviceIdentity viewer = DeviceIdentity::generate();
    auto server_cfg = build_host_server_config(host.id, host.policy);
    // With no pin the handshake accepts the host, which leaves the later comparison as the one
    // place where a wrong key can be noticed.
    auto client_cfg = build_viewer_client_config(viewer, std::make_shared<PinnedServerVerifier>(std::nullopt), 10ms);
    ASSERT_TRUE(server_cfg && client_cfg);
    run([&](asio::io_context& io) -> awaitable<void> {
        ryn::net::quic::EndpointOptions opts;
        opts.server = *server_cfg;
        auto server = ryn::net::quic::Endpoint::bind(io.get_executor(), loopback(), opts);
        auto client = ryn::net::quic::Endpoint::bind(io.get_executor(), loopback());
        EXPECT_TRUE(server && client);
        if (!server || !client) co_return;

        auto good = co_await attempt(**server, **client, *client_cfg);
        EXPECT_TRUE(good.client_ok);
        // The two passing checks have to come before the failing one, because a mismatch closes
        // the connection that all three share.
        auto same = verify_peer_identity(*good.client, host.fingerprint());
        EXPECT_TRUE(same);
        EXPECT_FALSE(good.client->close_reason());  // stays open
        // No expected fingerprint means that any identified peer passes.
        auto any = verify_peer_identity(*good.client, std::nullopt);
        EXPECT_TRUE(any);

        // Another key: a fingerprint that differs from the host's in its last byte alone.
        auto wrong_fp = host.fingerprint();
        wrong_fp.back() ^= 0x01;
        auto wrong = verify_peer_identity(*good.client, wrong_fp);
        EXPECT_FALSE(wrong);
        if (!wrong) {
            EXPECT_EQ(wrong.error().kind(), ryn::wire::TransportErrorKind::HostKeyMismatch);
            // The error carries the fingerprint the peer really has, not the expected one, so a
            // caller can show which key was met.
            EXPECT_EQ(wrong.error().fingerprint(), host.fingerprint());
        }
        // Waits on the host's end to prove that the close travelled over the wire as an
        // application close with its code and reason, and was not just a local state change in the
        // viewer.
        auto host_saw = co_await good.server->closed();
        EXPECT_EQ(host_saw.kind, ryn::net::quic::CloseKind::application);
        EXPECT_EQ(host_saw.code, ryn::wire::close_code::kAbandoned);
        EXPECT_EQ(host_saw.reason, "kimlik uyusmuyor");
        (*server)->close(12, "paylasim durduruldu");
        (*client)->close(0, "");
    });
}

// Checks that the pin for this server is the fingerprint of its key and not the key bytes
// themselves, which fit in the same type and so are easy to confuse.
TEST(TrustHandshake, RendezvousServerPinnedByFingerprint) {
    const DeviceIdentity me = DeviceIdentity::generate();
    const DeviceIdentity rv = DeviceIdentity::generate();
    auto creds = make_tls_credentials(rv);
    ASSERT_TRUE(creds);
    auto server_cfg = std::make_shared<ryn::identity::trust::ServerConfig>();
    server_cfg->credentials = *creds;
    // Accepts any client certificate: a default CertCheck has to count as accepted, since the
    // first row expects the handshake to succeed.
    server_cfg->verify_client = [](std::span<const std::uint8_t>) { return ryn::identity::trust::CertCheck{}; };
    // Has to equal the protocol name in the client's configuration, or ALPN negotiation would fail
    // even with the right pin.
    server_cfg->alpn = {"ryn-rv/1"};

    identity::Fingerprint raw{};
    std::copy(rv.public_key().begin(), rv.public_key().end(), raw.begin());
    struct Case {
        const char* what;
        identity::Fingerprint pin;
        bool ok;
    } cases[] = {{"fingerprint of the server key", fingerprint_of_key(rv.public_key()), true},
                 {"the raw key is not the fingerprint", raw, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built inside the loop, so each row starts with a verifier that has seen nothing.
        auto cfg = build_rendezvous_client_config(me, c.pin);
        ASSERT_TRUE(cfg);
        run([&](asio::io_context& io) -> awaitable<void> {
            ryn::net::quic::EndpointOptions opts;
            opts.server = server_cfg;
            auto server = ryn::net::quic::Endpoint::bind(io.get_executor(), loopback(), opts);
            auto client = ryn::net::quic::Endpoint::bind(io.get_executor(), loopback());
            EXPECT_TRUE(server && client);
            if (!server || !client) co_return;
            // The rendezvous builder is called without a round-trip argument, unlike the viewer's,
            // so the short estimate is set on a copy here. The copy still calls the same verifier,
            // which is why cfg->verifier can be asked afterwards.
            auto out = co_await attempt(**server, **client, fast(cfg->config));
            EXPECT_EQ(out.client_ok, c.ok);
            // A refused server's key is readable from the handed-back verifier.
            EXPECT_EQ(cfg->verifier->mismatch(),
                      c.ok ? std::nullopt : std::optional<identity::Fingerprint>(fingerprint_of_key(rv.public_key())));
            if (c.ok) {
                EXPECT_EQ(out.client->alpn(), std::optional<std::string>("ryn-rv/1"));
            }
            (*server)->close(0, "");
            (*client)->close(0, "");
        });
    }
}
