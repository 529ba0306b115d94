#pragma once
// The TLS side of a connection (tls.cpp). Internal to the QUIC layer (core.hpp).

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "identity/trust/tls_config.hpp"
#include "net/quic/core.hpp"

namespace ryn::net::quic::detail {

// A certificate and key as GnuTLS holds them, shared by every connection made with one
// configuration.
struct CertCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
    CertCredentials() = default;
    CertCredentials(const CertCredentials&) = delete;
    CertCredentials& operator=(const CertCredentials&) = delete;
    ~CertCredentials();
};

// TLS session of one connection (tls.cpp). Fails with GnuTLS's text.
// `config` is the configuration holding `creds`; connections made with it share one loaded copy.
base::Status<std::string> setup_tls(ConnCore& c, const std::shared_ptr<const void>& config, const identity::trust::TlsCredentials& creds,
                              const std::vector<std::string>& alpn, const std::string& server_name);

}  // namespace ryn::net::quic::detail
