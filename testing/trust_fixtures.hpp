/*
 * Makes a test peer's DER certificate and private key with GnuTLS and returns both as the
 * credentials the trust code takes. A failed key, signing or export step marks the running test as
 * failed through EXPECT_EQ without leaving the function.
 */
#pragma once
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity/trust/tls_config.hpp"

namespace ryn::testing {

// A self-signed ECDSA P-256 certificate with its PKCS#8 key: a peer that is not Ed25519.
inline identity::trust::TlsCredentials ecdsa_credentials() {
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(crt, serial, 1);
    // Fixed Unix times, so the validity window is the same on each run.
    gnutls_x509_crt_set_activation_time(crt, 1735689600);
    gnutls_x509_crt_set_expiration_time(crt, 4070908800);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "ecdsa", 5);
    gnutls_x509_crt_set_key(crt, key);
    // Subject and issuer are the same certificate. Signing follows the setters because the
    // signature covers what they wrote.
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
    gnutls_datum_t c{}, k{};
    EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &c), 0);
    EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &k), 0);
    identity::trust::TlsCredentials out;
    out.certificate_der.assign(c.data, c.data + c.size);
    out.private_key_pkcs8_der = base::SecretBytes(std::span<const std::uint8_t>(k.data, k.size));
    // Clears the unencrypted key before its buffer is freed; a plain memset here could be
    // optimized away.
    gnutls_memset(k.data, 0, k.size);
    gnutls_free(c.data);
    gnutls_free(k.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

}  // namespace ryn::testing
