/*
 * Checks the self-signed Ed25519 certificate built from a device identity, and how the key is read
 * back from a peer's certificate. GnuTLS serves as a second, independent implementation: it parses
 * the built certificate, loads its private key, and makes an ECDSA certificate that the reader
 * must turn down. Fixed seeds keep the byte-level checks repeatable, and freshly generated
 * identities are used where any key will do.
 */
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "identity/certificate.hpp"
#include "identity/der.hpp"
#include "identity/fingerprint.hpp"
#include "testing/identity_fixtures.hpp"

using namespace ryn::identity;
using namespace ryn::testing;

namespace {

DeviceIdentity fixed_identity() {
    return DeviceIdentity::from_seed(array_from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}

// Finds a seed whose fingerprint starts with a zero byte followed by a byte below 0x80.
DeviceIdentity identity_with_short_serial() {
    // The count starts at zero on each run, so the search ends at the same identity every time.
    // One key in 512 fits on average: 1/256 for the zero byte times 1/2 for the next.
    std::array<std::uint8_t, 32> seed{};
    for (std::uint32_t i = 0;; ++i) {
        seed[0] = static_cast<std::uint8_t>(i);
        seed[1] = static_cast<std::uint8_t>(i >> 8);
        seed[2] = static_cast<std::uint8_t>(i >> 16);
        auto id = DeviceIdentity::from_seed(seed);
        auto fp = fingerprint_of_key(id.public_key());
        // The second condition matters because DER puts a zero byte in front of a positive number
        // whose first byte is 0x80 or more. That would bring the serial back to 20 bytes.
        if (fp[0] == 0 && fp[1] < 0x80) return id;
    }
}

// Owns one GnuTLS certificate handle for the length of a scope. The import result is kept in rc,
// which a test must check before it reads any field.
struct Crt {
    gnutls_x509_crt_t crt = nullptr;
    explicit Crt(const std::vector<std::uint8_t>& der) {
        gnutls_x509_crt_init(&crt);
        // The datum type has no const form; the cast is acceptable because the import only reads
        // the bytes.
        gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
        rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
    }
    ~Crt() { gnutls_x509_crt_deinit(crt); }
    int rc = 0;
};

}  // namespace

// Equal bytes are possible because Ed25519 signatures use no randomness, the serial comes from the
// key and the dates are fixed.
TEST(DeviceCertificate, SameBytesOnEveryCall) {
    auto id = fixed_identity();
    auto a = build_device_certificate(id);
    auto b = build_device_certificate(id);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    ASSERT_EQ(a->chain.size(), 1u);
    EXPECT_EQ(a->chain, b->chain);
    EXPECT_EQ(a->private_key_pkcs8, encode_identity_pkcs8_v0(id));
    auto decoded = decode_identity_pkcs8(a->private_key_pkcs8.span());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->public_key(), id.public_key());
    auto other = build_device_certificate(DeviceIdentity::generate());
    ASSERT_TRUE(other);
    EXPECT_NE(other->chain, a->chain);
}

TEST(DeviceCertificate, GnutlsReadsExactlyTheListedFields) {
    auto id = fixed_identity();
    auto cert = build_device_certificate(id);
    ASSERT_TRUE(cert);
    Crt crt(cert->chain[0]);
    ASSERT_EQ(crt.rc, 0) << gnutls_strerror(crt.rc);

    EXPECT_EQ(gnutls_x509_crt_get_version(crt.crt), 3);
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.crt, nullptr), GNUTLS_PK_EDDSA_ED25519);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.crt), GNUTLS_SIGN_EDDSA_ED25519);

    // Serial: the first 20 fingerprint bytes with the top bit cleared.
    auto fp = fingerprint_of_key(id.public_key());
    std::vector<std::uint8_t> serial(32);
    // Goes in as the room available and comes back as the length used, hence the resize
    // afterwards.
    size_t serial_size = serial.size();
    ASSERT_EQ(gnutls_x509_crt_get_serial(crt.crt, serial.data(), &serial_size), 0);
    serial.resize(serial_size);
    std::vector<std::uint8_t> expected(fp.begin(), fp.begin() + 20);
    expected[0] &= 0x7F;
    while (!expected.empty() && expected[0] == 0) expected.erase(expected.begin());
    // Follows DER's shortest form for a positive number. A fingerprint starting 80 05 is masked to
    // 00 05 and becomes 05; one starting 00 90 loses its zero, then gets it back because 90 alone
    // would read as negative.
    if (!expected.empty() && expected[0] >= 0x80) expected.insert(expected.begin(), 0);
    EXPECT_EQ(serial, expected);

    // Subject and issuer: one commonName of nine digits, the device number.
    const auto number = IdentityInfo::from_public_key(id.public_key()).device_id;
    // Both getters share one signature, so the loop holds subject and issuer to the same text, as
    // a self-signed certificate requires.
    for (auto get : {gnutls_x509_crt_get_dn, gnutls_x509_crt_get_issuer_dn}) {
        char dn[256];
        size_t dn_size = sizeof dn;
        ASSERT_EQ(get(crt.crt, dn, &dn_size), 0);
        EXPECT_EQ(std::string(dn), "CN=" + number);
    }

    EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.crt), 1735689600);  // 2025-01-01T00:00:00Z
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.crt), 4070908800);  // 2099-01-01T00:00:00Z

    // No extensions at all.
    char oid[128];
    size_t oid_size = sizeof oid;
    // Index 0 asks for the first extension, so this error means that the list is empty.
    EXPECT_EQ(gnutls_x509_crt_get_extension_oid(crt.crt, 0, oid, &oid_size), GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

    gnutls_datum_t x{};
    // An Ed25519 key is a single 32-byte string, so there is no y part to ask for. GnuTLS
    // allocates x, and the caller has to free it.
    ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.crt, nullptr, &x, nullptr), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(x.data, x.data + x.size),
              std::vector<std::uint8_t>(id.public_key().begin(), id.public_key().end()));
    gnutls_free(x.data);

    // Self-signed: the signature verifies with its own key.
    unsigned status = 0;
    // The certificate acts as its own one-entry trust list. Time checks are off so that the
    // machine's clock cannot affect the result. A return of 0 only says that the check ran; the
    // verdict is in status.
    EXPECT_EQ(gnutls_x509_crt_verify(crt.crt, &crt.crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status), 0);
    EXPECT_EQ(status, 0u);

    // The time encodings themselves: UTCTime for 2025, GeneralizedTime for 2099.
    const auto& der = cert->chain[0];
    // GnuTLS returns the same time for either encoding, so the raw bytes are searched for tag and
    // length: 17 0D is a UTCTime of 13 characters, 18 0F a GeneralizedTime of 15. X.509 switches
    // to the second form from 2050. The literals are split because a hex escape would swallow the
    // digits after it.
    std::string text(der.begin(), der.end());
    EXPECT_NE(text.find(std::string("\x17\x0D" "250101000000Z")), std::string::npos);
    EXPECT_NE(text.find(std::string("\x18\x0F" "20990101000000Z")), std::string::npos);
    // The common name is a UTF8String.
    EXPECT_NE(text.find(std::string("\x0C\x09") + number), std::string::npos);
}

TEST(DeviceCertificate, TheKeyLoadsIntoGnutlsAndMatchesTheCertificate) {
    auto id = DeviceIdentity::generate();
    auto cert = build_device_certificate(id);
    ASSERT_TRUE(cert);
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    gnutls_datum_t d{cert->private_key_pkcs8.data(), static_cast<unsigned>(cert->private_key_pkcs8.size())};
    ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
    unsigned char key_id[64], cert_id[64];
    size_t key_id_size = sizeof key_id, cert_id_size = sizeof cert_id;
    // A key id is a hash over the public key, so equal ids prove that the private key belongs to
    // the certificate without comparing raw key bytes.
    ASSERT_EQ(gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, key_id, &key_id_size), 0);
    Crt crt(cert->chain[0]);
    ASSERT_EQ(gnutls_x509_crt_get_key_id(crt.crt, GNUTLS_KEYID_USE_SHA256, cert_id, &cert_id_size), 0);
    EXPECT_EQ(std::vector<unsigned char>(key_id, key_id + key_id_size),
              std::vector<unsigned char>(cert_id, cert_id + cert_id_size));
    gnutls_x509_privkey_deinit(key);

    auto back = read_certificate_key(cert->chain[0]);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id.public_key());
}

TEST(DeviceCertificate, ShortSerialForAFingerprintStartingWithZero) {
    auto id = identity_with_short_serial();
    auto cert = build_device_certificate(id);
    ASSERT_TRUE(cert);
    Crt crt(cert->chain[0]);
    ASSERT_EQ(crt.rc, 0);
    unsigned char serial[32];
    size_t size = sizeof serial;
    ASSERT_EQ(gnutls_x509_crt_get_serial(crt.crt, serial, &size), 0);
    EXPECT_LT(size, 20u);
    EXPECT_NE(serial[0], 0);
}

TEST(PeerCertificate, KeyLengthDecides) {
    auto id = fixed_identity();
    const std::uint8_t serial[] = {1};
    // Builds a well-formed certificate around a key of any length, so that the length is the only
    // thing that differs between the cases.
    auto make = [&](std::vector<std::uint8_t> key) {
        auto tbs = certificate_tbs(serial, "100000000", ed25519_spki(key));
        std::vector<std::uint8_t> sig(64, 0);  // the signature is never looked at
        return assemble_certificate(tbs, sig);
    };
    auto key32 = std::vector<std::uint8_t>(id.public_key().begin(), id.public_key().end());
    auto ok = read_certificate_key(make(key32));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, id.public_key());

    for (std::size_t len : {31u, 33u}) {
        auto r = read_certificate_key(make(std::vector<std::uint8_t>(len, 9)));
        ASSERT_FALSE(r);
        // Whether the parser accepts such a key or not, the message names the problem.
        EXPECT_TRUE(r.error() == kKeyNotEd25519 || r.error().rfind("sertifika çözümlenemedi: ", 0) == 0) << r.error();
    }

    auto garbage = read_certificate_key(from_hex("0102030405"));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().rfind("sertifika çözümlenemedi: ", 0), 0u) << garbage.error();
    // Something must follow the fixed prefix, so the message also carries a reason.
    EXPECT_GT(garbage.error().size(), std::string("sertifika çözümlenemedi: ").size());
}

TEST(PeerCertificate, AnEcdsaCertificateIsNotEd25519) {
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    // The macro packs the curve into the argument that otherwise takes a key size in bits.
    ASSERT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(crt, serial, 1);
    gnutls_x509_crt_set_activation_time(crt, 1735689600);
    gnutls_x509_crt_set_expiration_time(crt, 4070908800);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "x", 1);
    gnutls_x509_crt_set_key(crt, key);
    ASSERT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
    gnutls_datum_t out{};
    ASSERT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
    // The bytes are copied out first, because the export buffer belongs to GnuTLS and is freed on
    // the next line.
    std::vector<std::uint8_t> der(out.data, out.data + out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);

    auto r = read_certificate_key(der);
    ASSERT_FALSE(r);
    // This certificate is valid X.509, so the error must be exactly the one about the key type and
    // not a parsing error.
    EXPECT_EQ(r.error(), kKeyNotEd25519);
}
