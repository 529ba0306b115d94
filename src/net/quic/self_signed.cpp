// Random self-signed Ed25519 certificates through GnuTLS.

#include "net/quic/self_signed.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <memory>

namespace ryn::net::quic {
namespace {

std::string text(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

// Owns a buffer that GnuTLS allocated, so it is released with gnutls_free. It must not be copied:
// both copies would free the same buffer. What view() returns is valid only while the Datum lives.
struct Datum {
    gnutls_datum_t d{nullptr, 0};
    bool secret = false;  // wiped before it is freed
    ~Datum() {
        // A plain memset just before a free may be optimised away; gnutls_memset is not.
        if (secret && d.data != nullptr) gnutls_memset(d.data, 0, d.size);
        gnutls_free(d.data);
    }
    std::span<const std::uint8_t> view() const { return {d.data, d.size}; }
    std::vector<std::uint8_t> bytes() const { return {d.data, d.data + d.size}; }
};

}  // namespace

base::Result<SelfSigned, std::string> make_self_signed_ed25519(std::string_view common_name) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_crt_init(&crt);
    // Has to run once on every way out. The returns below call it through the comma operator,
    // before the error is built.
    auto cleanup = [&] {
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(key);
    };
    int rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 0, 0);
    if (rv < 0) return cleanup(), base::Err{text("key", rv)};
    unsigned char serial[8];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    // A DER integer is signed, so a set top bit would make the serial negative: 0xC3 becomes 0x43.
    serial[0] &= 0x7f;
    std::string cn(common_name);
    time_t now = time(nullptr);
    // Stops at the first failing step, whose code stays in rv. Signing comes last because it
    // covers all the fields set before it. Subject and issuer get the same name, and the start
    // lies an hour back so that a peer with a slightly slow clock accepts it.
    if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
        (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
        (rv = gnutls_x509_crt_set_expiration_time(crt, now + 3650L * 86400)) < 0 ||
        (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size())) < 0 ||
        (rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size())) < 0 ||
        (rv = gnutls_x509_crt_set_key(crt, key)) < 0 || (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0)) < 0)
        return cleanup(), base::Err{text("certificate", rv)};
    SelfSigned out;
    Datum cert, pkcs8, x, y;
    // Set before the export, so every later return wipes the key.
    pkcs8.secret = true;
    if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &cert.d)) < 0) return cleanup(), base::Err{text("export", rv)};
    if ((rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8.d)) < 0)
        return cleanup(), base::Err{text("export key", rv)};
    gnutls_ecc_curve_t curve;
    // For Ed25519 the whole public key is in x. The size check protects the fixed 32-byte copy
    // below.
    if ((rv = gnutls_x509_privkey_export_ecc_raw(key, &curve, &x.d, &y.d, nullptr)) < 0 || x.d.size != 32)
        return cleanup(), base::Err{text("public key", rv)};
    std::memcpy(out.public_key.data(), x.d.data, 32);
    out.credentials.certificate_der = cert.bytes();
    // Goes through view(), as bytes() would leave the key in a temporary vector that is freed
    // without wiping.
    out.credentials.private_key_pkcs8_der = base::SecretBytes(pkcs8.view());
    cleanup();
    return out;
}

base::Result<std::array<std::uint8_t, 32>, std::string> ed25519_public_key_of(std::span<const std::uint8_t> der) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, void (*)(gnutls_x509_crt_t)> guard(crt, gnutls_x509_crt_deinit);
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    int rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
    if (rv < 0) return base::Err{text("certificate", rv)};
    // The size check below cannot replace this one: the x coordinate of a P-256 key can also be 32
    // bytes.
    if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519)
        return base::Err{std::string("certificate key is not Ed25519")};
    Datum x;
    gnutls_ecc_curve_t curve;
    if ((rv = gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x.d, nullptr)) < 0 || x.d.size != 32)
        return base::Err{text("public key", rv)};
    std::array<std::uint8_t, 32> out{};
    std::memcpy(out.data(), x.d.data, 32);
    return out;
}

}  // namespace ryn::net::quic
