// The GnuTLS session of one QUIC connection: TLS 1.3 only, Ed25519 signatures only, a client
// certificate always required by the server, the caller's certificate check on both sides, and
// neither tickets nor early data (a resumed session would skip the client certificate check).

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string>

#include "net/quic/connection_core.hpp"
#include "net/quic/endpoint_core.hpp"
#include "net/quic/tls.hpp"

namespace ryn::net::quic::detail {

CertCredentials::~CertCredentials() {
    // The pointer can still be null here: load_credentials makes the object before it allocates,
    // so a failed allocation destroys it unfilled.
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
}

namespace {

// GnuTLS reads the string from left to right. Each -ALL entry empties a list that NORMAL filled,
// and the + entries after it put back the few allowed, in order of preference. A + entry moved
// ahead of its -ALL would be removed again.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519";

// ngtcp2's crypto helpers call this to get from the session to the connection. It relies on
// setup_tls having put the ConnCore in user_data, and reads conn afresh on each call.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn;
}

std::string tls_text(const char* what, int rv) {
    return std::string(what) + ": " + gnutls_strerror(rv);
}

// Runs inside the handshake, with the endpoint mutex held.
int verify_peer(gnutls_session_t session) {
    // The session pointer is the conn_ref, not the ConnCore, because ngtcp2's GnuTLS callbacks
    // read the same pointer and expect that type. The ConnCore is one step further, in user_data.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<ConnCore*>(ref->user_data);
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0) {
        c.verify_failure = "peer sent no certificate";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // The bytes are copied because the datums point into memory the session owns. This happens
    // before the checks below, so peer_certs is filled for a refused peer too and is no sign of
    // acceptance.
    c.peer_certs.clear();
    for (unsigned int i = 0; i < count; ++i) c.peer_certs.emplace_back(certs[i].data, certs[i].data + certs[i].size);

    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
    int rv = gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER);
    // The algorithm is asked for only after a successful import. Both results are kept in locals
    // so that crt can be freed once, ahead of all the returns that follow.
    int pk = rv < 0 ? -1 : gnutls_x509_crt_get_pk_algorithm(crt, nullptr);
    gnutls_x509_crt_deinit(crt);
    if (rv < 0) {
        c.verify_failure = tls_text("peer certificate unreadable", rv);
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (pk != GNUTLS_PK_EDDSA_ED25519) {
        c.verify_failure = "peer certificate key is not Ed25519";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // An empty verifier refuses the peer, so a connection set up without one fails its handshake
    // instead of accepting any certificate.
    if (!c.verifier) {
        c.verify_failure = "no certificate verifier configured";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    identity::trust::CertCheck check;
    // The verifier is called from inside GnuTLS, which is C code an exception must not unwind
    // through. A throw therefore becomes a fail verdict. Only the peer's own certificate, the
    // first in the list, is passed on.
    try {
        check = c.verifier(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    } catch (...) {
        check = {identity::trust::CertVerdict::fail, "certificate verifier threw"};
    }
    // Accept is the one verdict that lets the handshake go on. Any other leaves a text in
    // verify_failure, a general one if the verifier gave none.
    if (check.verdict == identity::trust::CertVerdict::accept) return 0;
    c.verify_failure = check.text.empty() ? std::string("peer certificate refused") : check.text;
    return GNUTLS_E_CERTIFICATE_ERROR;
}

// Runs once GnuTLS has read a ClientHello and its extensions, with the endpoint mutex held. QUIC
// clients must send their transport parameters in it; ngtcp2 0.12 would otherwise answer the
// ClientHello and then trip over a connection whose version was never settled. Refusing here
// ends the handshake with the missing_extension alert before anything is written.
int require_transport_parameters(gnutls_session_t session, unsigned int htype, unsigned when, unsigned int incoming,
                                 const gnutls_datum_t*) {
    // Returning 0 lets the handshake continue, so a call for any other message, stage or direction
    // passes through untouched.
    if (htype != GNUTLS_HANDSHAKE_CLIENT_HELLO || when != GNUTLS_HOOK_POST || incoming == 0) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = *static_cast<ConnCore*>(ref->user_data);
    if (ngtcp2_conn_get_remote_transport_params(c.conn) == nullptr) {
        c.verify_failure = "client sent no QUIC transport parameters";
        return GNUTLS_E_MISSING_EXTENSION;
    }
    // A server that names its application protocols serves nothing else: a client that offers
    // none is refused like one that offers another (no_application_protocol), before the
    // server's flight is written.
    if (c.server_config && !c.server_config->alpn.empty()) {
        gnutls_datum_t selected{};
        if (gnutls_alpn_get_selected_protocol(session, &selected) < 0 || selected.size == 0) {
            c.verify_failure = "client offered no application protocol";
            return GNUTLS_E_NO_APPLICATION_PROTOCOL;
        }
    }
    return 0;
}

// Builds GnuTLS credentials from the DER certificate and the unencrypted PKCS#8 key. The first
// step that fails supplies the error text, and the partly filled object is then freed by its
// shared_ptr.
base::Result<std::shared_ptr<CertCredentials>, std::string> load_credentials(const identity::trust::TlsCredentials& creds) {
    auto loaded = std::make_shared<CertCredentials>();
    int rv = gnutls_certificate_allocate_credentials(&loaded->cred);
    if (rv < 0) return base::Err{tls_text("credentials", rv)};
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_init(&crt);
    gnutls_x509_privkey_init(&key);
    // gnutls_datum_t has no const form, hence the casts; the imports only read. Both datums borrow
    // from creds, which must stay alive until they are parsed.
    gnutls_datum_t cd{const_cast<unsigned char*>(creds.certificate_der.data()),
                      static_cast<unsigned int>(creds.certificate_der.size())};
    gnutls_datum_t kd{const_cast<unsigned char*>(creds.private_key_pkcs8_der.data()),
                      static_cast<unsigned int>(creds.private_key_pkcs8_der.size())};
    std::string failure;
    // Each step runs only if the one before succeeded. The last one also fails when the key
    // doesn't belong to the certificate, and its count of 1 means no issuer certificates are sent
    // along.
    if ((rv = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER)) < 0) {
        failure = tls_text("certificate", rv);
    } else if ((rv = gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN)) < 0) {
        failure = tls_text("private key", rv);
    } else if ((rv = gnutls_certificate_set_x509_key(loaded->cred, &crt, 1, key)) < 0) {
        failure = tls_text("certificate and key", rv);
    }
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    if (!failure.empty()) return base::Err{failure};
    return loaded;
}

// The loaded credentials of `config`, loaded on first use. With the endpoint mutex held.
base::Result<std::shared_ptr<CertCredentials>, std::string> shared_credentials(EndpointCore& ep,
                                                                          const std::shared_ptr<const void>& config,
                                                                          const identity::trust::TlsCredentials& creds) {
    // Expired entries must go before the search, which compares bare addresses. A new
    // configuration could be allocated where a freed one was and would then be given the old one's
    // certificate and key.
    std::erase_if(ep.credentials, [](const auto& e) { return e.owner.expired(); });
    for (const auto& e : ep.credentials)
        if (e.config == config.get()) return e.loaded;
    auto loaded = load_credentials(creds);
    // A failure isn't stored, so the next connection with this configuration tries to load again.
    if (!loaded) return loaded;
    ep.credentials.push_back({config.get(), config, *loaded});
    return loaded;
}

}  // namespace

// Needs c.ep, c.server and c.conn set beforehand, and must finish before the handshake starts. On
// a failure after gnutls_init the session stays in c.tls; it isn't freed here.
base::Status<std::string> setup_tls(ConnCore& c, const std::shared_ptr<const void>& config, const identity::trust::TlsCredentials& creds,
                              const std::vector<std::string>& alpn, const std::string& server_name) {
    auto loaded = shared_credentials(*c.ep, config, creds);
    if (!loaded) return base::Err{loaded.error()};
    // GnuTLS keeps only a pointer to the credentials, so the connection holds its own reference.
    // It must not be let go before the session is freed, even if the endpoint drops its entry.
    c.cred = std::move(*loaded);
    // QUIC does without TLS's EndOfEarlyData message, so GnuTLS is told not to use it.
    unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    int rv = gnutls_init(&c.tls, flags);
    if (rv < 0) return base::Err{tls_text("TLS session", rv)};
    const char* err_pos = nullptr;
    if ((rv = gnutls_priority_set_direct(c.tls, kPriority, &err_pos)) < 0) return base::Err{tls_text("TLS priorities", rv)};
    rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
    // The ngtcp2 helpers report failure as a plain -1, not as a GnuTLS code, so tls_text would
    // give a misleading message.
    if (rv != 0) return base::Err{std::string("QUIC TLS hooks could not be installed")};
    // The session stores the address of c.conn_ref, and that holds the address of c. The ConnCore
    // must therefore stay in place for as long as the session lives.
    c.conn_ref.get_conn = get_conn;
    c.conn_ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.conn_ref);
    if ((rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, c.cred->cred)) < 0) return base::Err{tls_text("credentials", rv)};
    if (c.server) {
        gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
        gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           require_transport_parameters);
    }
    gnutls_session_set_verify_function(c.tls, verify_peer);
    if (!alpn.empty()) {
        std::vector<gnutls_datum_t> protos;
        for (const auto& p : alpn)
            protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                              static_cast<unsigned int>(p.size())});
        // With the mandatory flag a server refuses a client whose protocols match none of its own.
        // A client that sends no list at all is caught in require_transport_parameters.
        rv = gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()),
                                       c.server ? GNUTLS_ALPN_MANDATORY : 0);
        if (rv < 0) return base::Err{tls_text("ALPN", rv)};
    }
    // Only a client announces a name, and an empty one is left out. Whether the certificate suits
    // the peer is for the verifier to decide.
    if (!c.server && !server_name.empty()) {
        rv = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        if (rv < 0) return base::Err{tls_text("server name", rv)};
    }
    // Comes last, so ngtcp2 is handed only a session that has been fully configured.
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return base::ok;
}

}  // namespace ryn::net::quic::detail
