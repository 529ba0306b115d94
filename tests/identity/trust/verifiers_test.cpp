// The verifiers and configuration builders called directly with certificates.

#include <gtest/gtest.h>

#include "identity/certificate.hpp"
#include "identity/trust/client_config.hpp"
#include "identity/trust/credentials.hpp"
#include "identity/trust/verifiers.hpp"
#include "testing/trust_fixtures.hpp"

using namespace ryn;
using namespace ryn::identity::trust;
using identity::DeviceIdentity;
using identity::fingerprint_of_key;
using ryn::identity::trust::CertVerdict;

namespace {

// Returns the DER bytes of the certificate the device presents, which is the first entry of its
// chain.
std::vector<std::uint8_t> cert_of(const DeviceIdentity& id) {
    auto c = make_device_certificate(id);
    EXPECT_TRUE(c);
    return c->chain.front();
}

// Both verifiers must give exactly this text for a readable certificate that holds another key
// type, so a change of wording in the shared code has to be made here as well.
const std::string kNotEd25519 =
    "Karşı taraftan anlaşılmayan bir yanıt geldi: sertifikadaki anahtar Ed25519 değil";

}  // namespace

TEST(PinnedServerVerifier, WithoutAPinAcceptsAnyReadableKey) {
    auto v = std::make_shared<PinnedServerVerifier>(std::nullopt);
    auto check = PinnedServerVerifier::as_cert_verifier(v);
    // Two different devices pass through the same verifier: accepting the first does not turn it
    // into a pin for the second.
    EXPECT_EQ(check(cert_of(DeviceIdentity::generate())).verdict, CertVerdict::accept);
    EXPECT_EQ(check(cert_of(DeviceIdentity::generate())).verdict, CertVerdict::accept);
    EXPECT_FALSE(v->mismatch());
    // Having no pin does not mean accepting anything. A key that is not Ed25519 yields no
    // fingerprint, so the verdict is fail rather than refuse.
    auto bad = check(ryn::testing::ecdsa_credentials().certificate_der);
    EXPECT_EQ(bad.verdict, CertVerdict::fail);
    EXPECT_EQ(bad.text, kNotEd25519);
}

// Follows one verifier through a sequence of certificates. The order matters, because mismatch()
// keeps state between calls and each step checks what the previous ones left behind.
TEST(PinnedServerVerifier, PinnedKeyAcceptedOthersRefusedAndRemembered) {
    auto host = DeviceIdentity::generate();
    auto other1 = DeviceIdentity::generate();
    auto other2 = DeviceIdentity::generate();
    auto v = std::make_shared<PinnedServerVerifier>(fingerprint_of_key(host.public_key()));
    EXPECT_EQ(v->check_certificate(cert_of(host)).verdict, CertVerdict::accept);
    EXPECT_FALSE(v->mismatch());

    EXPECT_EQ(v->check_certificate(cert_of(other1)).verdict, CertVerdict::refuse);
    // What is remembered is the fingerprint of the refused key, not the pin.
    EXPECT_EQ(v->mismatch(), fingerprint_of_key(other1.public_key()));
    EXPECT_EQ(v->check_certificate(cert_of(other2)).verdict, CertVerdict::refuse);
    EXPECT_EQ(v->mismatch(), fingerprint_of_key(other2.public_key()));  // the later one wins
    // An accepted key afterwards does not clear what was seen.
    EXPECT_EQ(v->check_certificate(cert_of(host)).verdict, CertVerdict::accept);
    EXPECT_EQ(v->mismatch(), fingerprint_of_key(other2.public_key()));
    // An unreadable certificate is a failure, not a mismatch.
    EXPECT_EQ(v->check_certificate(std::vector<std::uint8_t>{1, 2, 3}).verdict, CertVerdict::fail);
    EXPECT_EQ(v->mismatch(), fingerprint_of_key(other2.public_key()));

    // The text shows the pin and the last refused key together, so this line depends on the whole
    // sequence above: other2 is still remembered after the accepted host and the unreadable bytes.
    EXPECT_EQ(v->debug_text(), "PinnedServerVerifier { expected: " + identity::encode_hex_lower(fingerprint_of_key(host.public_key())) +
                                   ", mismatch: " + identity::encode_hex_lower(fingerprint_of_key(other2.public_key())) + " }");
    EXPECT_EQ(PinnedServerVerifier(std::nullopt).debug_text(), "PinnedServerVerifier { expected: none, mismatch: none }");
}

// Changes the lists behind a callback that already exists and expects each change to show in the
// next call, so the verifier has to consult the policy every time rather than copy it.
TEST(PinnedClientVerifier, FollowsTheSharedPolicy) {
    auto viewer = DeviceIdentity::generate();
    auto fp = fingerprint_of_key(viewer.public_key());
    auto policy = std::make_shared<identity::AccessPolicy>();
    auto check = PinnedClientVerifier::as_cert_verifier(std::make_shared<PinnedClientVerifier>(policy));
    const auto cert = cert_of(viewer);

    EXPECT_EQ(check(cert).verdict, CertVerdict::accept);
    policy->replace_denylist({fp});
    EXPECT_EQ(check(cert).verdict, CertVerdict::refuse);
    // The block is lifted before the allow list is set, so the next refusal can come from the
    // empty allow list alone.
    policy->replace_denylist({});
    policy->replace_allowlist(identity::FingerprintSet{});
    EXPECT_EQ(check(cert).verdict, CertVerdict::refuse);
    // Swapping the empty list for one that names the device turns the same certificate from
    // refused to accepted.
    policy->replace_allowlist(identity::FingerprintSet{fp});
    EXPECT_EQ(check(cert).verdict, CertVerdict::accept);

    // The policy is not what decides here: a certificate without an Ed25519 key gives no
    // fingerprint to look up, hence fail and not refuse.
    auto bad = check(ryn::testing::ecdsa_credentials().certificate_der);
    EXPECT_EQ(bad.verdict, CertVerdict::fail);
    EXPECT_EQ(bad.text, kNotEd25519);

    PinnedClientVerifier v(std::make_shared<identity::AccessPolicy>());
    EXPECT_EQ(v.debug_text(), "PinnedClientVerifier { policy: AccessPolicy { allowlist: none, denylist: {} } }");
}

// A verifier built without a policy admits nobody: the device an open policy admits is refused,
// called directly and through the callback the TLS layer gets.
TEST(PinnedClientVerifier, WithoutAPolicyEveryDeviceIsRefused) {
    const auto cert = cert_of(DeviceIdentity::generate());
    // Control step: the same certificate passes under an open policy, so the refusals below are
    // due to the missing policy and not to the certificate.
    ASSERT_EQ(PinnedClientVerifier(std::make_shared<identity::AccessPolicy>()).check_certificate(cert).verdict,
              CertVerdict::accept);
    auto verifier = std::make_shared<PinnedClientVerifier>(nullptr);
    const auto direct = verifier->check_certificate(cert);
    EXPECT_EQ(direct.verdict, CertVerdict::refuse);
    EXPECT_EQ(direct.text, "erişim politikası yok");
    // The callback is tested as well as the direct call, since the TLS layer reaches the verifier
    // through it.
    EXPECT_EQ(PinnedClientVerifier::as_cert_verifier(verifier)(cert).verdict, CertVerdict::refuse);
    EXPECT_EQ(verifier->debug_text(), "PinnedClientVerifier { policy: none }");
}

// A pin is the whole fingerprint. A key whose fingerprint differs from the pinned one in a single
// byte is another key, wherever that byte stands: among the first four (the device number's
// part), in the middle, or last.
TEST(PinnedVerifiers, AFingerprintDifferingInOneByteIsAnotherKey) {
    auto presented = DeviceIdentity::generate();
    const auto cert = cert_of(presented);
    const auto real = fingerprint_of_key(presented.public_key());
    // Positions in the 32-byte fingerprint: 0 and 3 bound the first four bytes, 4 is the first one
    // after them, 16 lies in the middle and 31 is the last. A comparison that stopped early would
    // accept some of them.
    for (std::size_t index : {0u, 3u, 4u, 16u, 31u}) {
        SCOPED_TRACE(index);
        auto near = real;
        // Flipping the lowest bit always changes the byte, whatever its value, and leaves the
        // other 31 alone.
        near[index] ^= 0x01;

        PinnedServerVerifier server(near);
        auto checked = server.check_certificate(cert);
        EXPECT_EQ(checked.verdict, CertVerdict::refuse);
        // The message names the key that was presented, so it must contain real and not near.
        EXPECT_EQ(checked.text, "sunucu anahtarı beklenen değil: " + identity::encode_hex_lower(real));
        EXPECT_EQ(server.mismatch(), real);

        // The host: an allow list of only the near key admits nobody, a block list of only the
        // near key blocks nobody.
        PinnedClientVerifier allowed(std::make_shared<identity::AccessPolicy>(identity::FingerprintSet{near},
                                                                              identity::FingerprintSet{}));
        EXPECT_EQ(allowed.check_certificate(cert).verdict, CertVerdict::refuse);
        PinnedClientVerifier blocked(std::make_shared<identity::AccessPolicy>(std::nullopt, identity::FingerprintSet{near}));
        // Accepted because there is no allow list and the block list names a different
        // fingerprint; a comparison by prefix would block this device by mistake.
        EXPECT_EQ(blocked.check_certificate(cert).verdict, CertVerdict::accept);
    }
}

// Unreadable bytes must come back as an error value of the Protocol kind, and a valid certificate
// must give back exactly the public key it was made from.
TEST(PeerCertificateErrors, AreProtocolErrors) {
    auto r = ed25519_key_from_certificate(std::vector<std::uint8_t>{0x30, 0x00});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ryn::wire::TransportErrorKind::Protocol);
    // rfind with position 0 can match at the very start alone, so this is a prefix test. The rest
    // of the message is left open.
    EXPECT_EQ(r.error().text().rfind("sertifika çözümlenemedi: ", 0), 0u);
    auto id = DeviceIdentity::generate();
    auto ok = ed25519_key_from_certificate(cert_of(id));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, id.public_key());
}

TEST(ClientConfigs, ViewerConfiguration) {
    auto id = DeviceIdentity::generate();
    auto verifier = std::make_shared<PinnedServerVerifier>(std::nullopt);
    auto cfg = build_viewer_client_config(id, verifier);
    ASSERT_TRUE(cfg);
    const auto& c = **cfg;
    // cert_of builds a new certificate here, so equality also requires that building one twice for
    // the same identity gives identical bytes.
    EXPECT_EQ(c.credentials.certificate_der, cert_of(id));
    // Decodes the stored private key and compares public halves, proving that the key belongs to
    // the certificate beside it.
    EXPECT_EQ(identity::decode_identity_pkcs8(c.credentials.private_key_pkcs8_der.span())->public_key(), id.public_key());
    EXPECT_TRUE(c.alpn.empty());
    EXPECT_EQ(c.server_name, "ryn");
    EXPECT_EQ(c.transport.max_idle_timeout, std::chrono::seconds(30));
    // Well below the idle timeout: a quiet connection sends about 15 keep-alives in 30 seconds, so
    // losing a few does not end it.
    EXPECT_EQ(c.transport.keep_alive_interval, std::chrono::seconds(2));
    // The value used when the caller gives no estimate; the second configuration below passes 80
    // ms and must get that instead.
    EXPECT_EQ(c.transport.initial_rtt, std::chrono::milliseconds(333));
    EXPECT_EQ(c.transport.max_streams_bidi, 100u);
    EXPECT_EQ(c.transport.max_streams_uni, 100u);
    EXPECT_EQ(c.transport.stream_receive_window, 524288u);
    // The caller's verifier is the one in the configuration.
    auto other = DeviceIdentity::generate();
    auto pinned = std::make_shared<PinnedServerVerifier>(fingerprint_of_key(id.public_key()));
    auto cfg2 = build_viewer_client_config(id, pinned, std::chrono::milliseconds(80));
    ASSERT_TRUE(cfg2);
    EXPECT_EQ((*cfg2)->transport.initial_rtt, std::chrono::milliseconds(80));
    EXPECT_EQ((*cfg2)->verify_server(cert_of(other)).verdict, CertVerdict::refuse);
    EXPECT_EQ(pinned->mismatch(), fingerprint_of_key(other.public_key()));

    // A missing verifier gives an error instead of a configuration that would check nothing.
    EXPECT_FALSE(build_viewer_client_config(id, nullptr));
}

TEST(ClientConfigs, RendezvousIsPinnedByFingerprintNotByRawKey) {
    auto me = DeviceIdentity::generate();
    auto server = DeviceIdentity::generate();
    auto cfg = build_rendezvous_client_config(me, fingerprint_of_key(server.public_key()));
    ASSERT_TRUE(cfg);
    const auto& c = *cfg->config;
    // Unlike the viewer and host configurations, which leave ALPN empty, this one names its
    // protocol, and a server has to offer the same name.
    EXPECT_EQ(c.alpn, std::vector<std::string>{"ryn-rv/1"});
    EXPECT_EQ(c.server_name, "ryn-rv");
    EXPECT_EQ(c.transport.max_idle_timeout, std::chrono::seconds(20));
    EXPECT_EQ(c.transport.keep_alive_interval, std::chrono::seconds(5));
    // With both stream limits at zero the server cannot open any stream towards this client.
    EXPECT_EQ(c.transport.max_streams_bidi, 0u);
    EXPECT_EQ(c.transport.max_streams_uni, 0u);
    EXPECT_EQ(c.transport.stream_receive_window, 1250000u);
    EXPECT_EQ(c.verify_server(cert_of(server)).verdict, CertVerdict::accept);
    // The client's own certificate serves as the wrong server key; this call is what the last
    // mismatch check of the test reads back.
    EXPECT_EQ(c.verify_server(cert_of(me)).verdict, CertVerdict::refuse);

    // A fingerprint and a raw Ed25519 key are both 32 bytes, so the compiler cannot tell them
    // apart. Passing the raw key builds a valid configuration that then refuses the real server.
    identity::Fingerprint raw{};
    std::copy(server.public_key().begin(), server.public_key().end(), raw.begin());
    auto raw_cfg = build_rendezvous_client_config(me, raw);
    ASSERT_TRUE(raw_cfg);
    EXPECT_EQ(raw_cfg->config->verify_server(cert_of(server)).verdict, CertVerdict::refuse);
    // The handed-back verifier is the configuration's own: it saw the refused key.
    EXPECT_EQ(raw_cfg->verifier->mismatch(), fingerprint_of_key(server.public_key()));
    EXPECT_EQ(cfg->verifier->mismatch(), fingerprint_of_key(me.public_key()));
}

TEST(ServerConfig, HostConfigurationChecksClientsAgainstThePolicy) {
    auto host = DeviceIdentity::generate();
    auto viewer = DeviceIdentity::generate();
    auto policy = std::make_shared<identity::AccessPolicy>();
    auto cfg = build_host_server_config(host, policy);
    ASSERT_TRUE(cfg);
    const auto& c = **cfg;
    EXPECT_EQ(c.credentials.certificate_der, cert_of(host));
    EXPECT_TRUE(c.alpn.empty());
    EXPECT_EQ(c.transport.max_idle_timeout, std::chrono::seconds(20));
    // The host sends no keep-alives itself. QUIC applies the smaller of both idle timeouts, here
    // 20 seconds against the viewer's 30, and the viewer's 2-second keep-alives stay well inside
    // it.
    EXPECT_FALSE(c.transport.keep_alive_interval);
    // A viewer may have one bidirectional stream open at a time and no unidirectional ones.
    EXPECT_EQ(c.transport.max_streams_bidi, 1u);
    EXPECT_EQ(c.transport.max_streams_uni, 0u);
    EXPECT_EQ(c.transport.stream_receive_window, 1250000u);
    EXPECT_EQ(c.transport.connection_receive_window, 16384u);
    EXPECT_EQ(c.transport.send_window, 4194304u);
    EXPECT_EQ(c.verify_client(cert_of(viewer)).verdict, CertVerdict::accept);
    // Changed after the configuration was built: the next call must already refuse, which shows
    // that the policy is shared and not copied.
    policy->replace_denylist({fingerprint_of_key(viewer.public_key())});
    EXPECT_EQ(c.verify_client(cert_of(viewer)).verdict, CertVerdict::refuse);
    // Without a policy no host configuration is built at all, so such a host cannot start
    // listening.
    EXPECT_FALSE(build_host_server_config(host, nullptr));
}

TEST(ClientConfigs, EveryConfigurationCarriesTheDeviceKeyInAWipingBuffer) {
    // Breaks the build if the field ever becomes another type, such as a plain vector; the test
    // body then checks the contents.
    static_assert(std::is_same_v<decltype(ryn::identity::trust::TlsCredentials::private_key_pkcs8_der), ryn::base::SecretBytes>);
    auto id = DeviceIdentity::generate();
    auto viewer = build_viewer_client_config(id, std::make_shared<PinnedServerVerifier>(std::nullopt));
    auto rendezvous = build_rendezvous_client_config(id, fingerprint_of_key(id.public_key()));
    auto host = build_host_server_config(id, std::make_shared<identity::AccessPolicy>());
    ASSERT_TRUE(viewer && rendezvous && host);
    struct Case {
        const char* what;
        // A reference into the configurations above, which must therefore outlive the table. It
        // also avoids copying the private key.
        const ryn::identity::trust::TlsCredentials& credentials;
    } cases[] = {
        {"viewer", (*viewer)->credentials},
        {"rendezvous", rendezvous->config->credentials},
        {"host", (*host)->credentials},
    };
    for (const auto& c : cases) {
        auto key = identity::decode_identity_pkcs8(c.credentials.private_key_pkcs8_der.span());
        ASSERT_TRUE(key) << c.what;
        EXPECT_EQ(key->public_key(), id.public_key()) << c.what;
        EXPECT_EQ(c.credentials.certificate_der, cert_of(id)) << c.what;
    }
}
