/*
 * Turns the device identity into the certificate and key bytes the TLS layer takes, and reads the
 * key out of a peer's certificate. The credentials are built on the device certificate and then
 * loaded once into GnuTLS; the loaded objects are thrown away and only the bytes are returned. The
 * certificate code's own errors are given their transport error kind here.
 */
#include "identity/trust/credentials.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace ryn::identity::trust {

base::Result<identity::DeviceCertificate, TransportError> make_device_certificate(const identity::DeviceIdentity& id) {
    auto cert = identity::build_device_certificate(id);
    if (!cert) return base::Err{TransportError::cert(std::move(cert).error())};
    return std::move(*cert);
}

base::Result<trust::TlsCredentials, TransportError> make_tls_credentials(const identity::DeviceIdentity& id) {
    auto cert = make_device_certificate(id);
    if (!cert) return base::Err{std::move(cert).error()};
    trust::TlsCredentials creds;
    creds.certificate_der = cert->chain.front();
    creds.private_key_pkcs8_der = cert->private_key_pkcs8;

    // Load the pair once as the TLS layer will, so a refusal shows up here as a `Tls` error and
    // not later as a failed handshake.
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    std::string failure;
    // From here `rv` holds the first failure: each later step runs only while it is not negative,
    // so no step uses a handle that was not made.
    int rv = gnutls_certificate_allocate_credentials(&cred);
    if (rv >= 0) rv = gnutls_x509_crt_init(&crt);
    if (rv >= 0) rv = gnutls_x509_privkey_init(&key);
    // Both datums only point into `creds`, whose buffers must stay unchanged until the imports are
    // done.
    gnutls_datum_t cd{creds.certificate_der.data(), static_cast<unsigned>(creds.certificate_der.size())};
    gnutls_datum_t kd{creds.private_key_pkcs8_der.data(), static_cast<unsigned>(creds.private_key_pkcs8_der.size())};
    if (rv >= 0) rv = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER);
    if (rv >= 0) rv = gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv >= 0) rv = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
    // The text doubles as the failure flag tested after the cleanup, which runs on success and
    // failure alike.
    if (rv < 0) failure = gnutls_strerror(rv);
    if (key) gnutls_x509_privkey_deinit(key);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (!failure.empty()) return base::Err{TransportError::tls(std::move(failure))};
    return creds;
}

base::Result<identity::PublicKey, TransportError> ed25519_key_from_certificate(std::span<const std::uint8_t> der) {
    auto key = identity::read_certificate_key(der);
    if (!key) return base::Err{TransportError::protocol(std::move(key).error())};
    return *key;
}

}  // namespace ryn::identity::trust
