#pragma once
// The program's own certificate checks. No certificate authority is ever trusted: a peer is the
// SHA-256 fingerprint of the Ed25519 key in the first certificate it presents.
//
// The QUIC layer calls the checks through `quic::CertVerifier`. The handshake signature itself is
// the TLS layer's to check: it speaks TLS 1.3 only, offers and accepts the Ed25519 scheme only,
// and verifies the peer's signature with the key in the certificate these checks judge.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/access_policy.hpp"
#include "identity/fingerprint.hpp"
#include "identity/trust/tls_config.hpp"

namespace ryn::identity::trust {

using identity::Fingerprint;

// Checks a server: accepts any readable key when nothing is expected, else only the expected
// fingerprint; a different key is refused and its fingerprint kept in `mismatch` (a later
// mismatch overwrites an earlier one) so that the connecting code can show it.
class PinnedServerVerifier {
public:
    explicit PinnedServerVerifier(std::optional<Fingerprint> expected);

    trust::CertCheck check_certificate(std::span<const std::uint8_t> end_entity_der);

    const std::optional<Fingerprint>& expected() const noexcept { return expected_; }
    std::optional<Fingerprint> mismatch() const;
    // Forgets a recorded mismatch, so a new attempt with the same configuration starts clean.
    void clear_mismatch();
    // "PinnedServerVerifier { expected: ..., mismatch: ... }"
    std::string debug_text() const;

    // The callback for a client configuration; it shares ownership of the verifier.
    static trust::CertVerifier as_cert_verifier(std::shared_ptr<PinnedServerVerifier> verifier);

private:
    std::optional<Fingerprint> expected_;
    mutable std::mutex mismatch_mutex_;
    std::optional<Fingerprint> mismatch_;
};

inline constexpr std::string_view kNoPolicyText = "erişim politikası yok";

// Checks a viewer's (client) certificate against the host's shared access policy. Client
// certificates are mandatory. Nothing is recorded. Without a policy (a null one) every
// certificate is refused.
class PinnedClientVerifier {
public:
    explicit PinnedClientVerifier(std::shared_ptr<const identity::AccessPolicy> policy);

    trust::CertCheck check_certificate(std::span<const std::uint8_t> end_entity_der) const;
    const std::shared_ptr<const identity::AccessPolicy>& policy() const noexcept { return policy_; }
    // "PinnedClientVerifier { policy: AccessPolicy { ... } }"
    std::string debug_text() const;

    static trust::CertVerifier as_cert_verifier(std::shared_ptr<PinnedClientVerifier> verifier);

private:
    std::shared_ptr<const identity::AccessPolicy> policy_;
};

}  // namespace ryn::identity::trust
