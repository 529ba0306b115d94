/*
 * Turns a peer's certificate into a handshake verdict: read the key, hash it to a fingerprint,
 * then compare that with the pin or ask the access policy. An unreadable certificate gives `fail`
 * in both verifiers, a readable but unwanted key gives `refuse`. The server verifier keeps the
 * last mismatching fingerprint for the connecting code, while the client verifier changes nothing.
 * Each is handed to the TLS layer as a lambda that shares its ownership.
 */
#include "identity/trust/verifiers.hpp"

#include "identity/trust/credentials.hpp"

namespace ryn::identity::trust {

namespace {

std::string optional_hex(const std::optional<Fingerprint>& fp) {
    return fp ? identity::encode_hex_lower(*fp) : std::string("none");
}

// Reads the certificate's key, or the failure a TLS handshake reports for it.
base::Result<identity::PublicKey, trust::CertCheck> key_of(std::span<const std::uint8_t> der) {
    auto key = ed25519_key_from_certificate(der);
    if (!key) return base::Err{trust::CertCheck{trust::CertVerdict::fail, wire::transport_error_display(key.error())}};
    return *key;
}

}  // namespace

// ---- server certificates (used by clients) -----------------------------------------------

PinnedServerVerifier::PinnedServerVerifier(std::optional<Fingerprint> expected) : expected_(expected) {}

trust::CertCheck PinnedServerVerifier::check_certificate(std::span<const std::uint8_t> end_entity_der) {
    auto key = key_of(end_entity_der);
    if (!key) return key.error();
    const auto fingerprint = identity::fingerprint_of_key(*key);
    // Accepting leaves `mismatch_` as it was, so an older mismatch stays readable until
    // `clear_mismatch` is called.
    if (!expected_ || *expected_ == fingerprint) return {trust::CertVerdict::accept, {}};
    {
        // Only `mismatch_` needs the lock, since a handshake may write it while another thread
        // reads it; `expected_` is not changed after construction.
        std::lock_guard lock(mismatch_mutex_);
        mismatch_ = fingerprint;
    }
    return {trust::CertVerdict::refuse, "sunucu anahtarı beklenen değil: " + identity::encode_hex_lower(fingerprint)};
}

std::optional<Fingerprint> PinnedServerVerifier::mismatch() const {
    std::lock_guard lock(mismatch_mutex_);
    return mismatch_;
}

void PinnedServerVerifier::clear_mismatch() {
    std::lock_guard lock(mismatch_mutex_);
    mismatch_.reset();
}

std::string PinnedServerVerifier::debug_text() const {
    // `mismatch()` takes the lock itself, so it must not be held here: a std::mutex cannot be
    // locked twice by one thread.
    return "PinnedServerVerifier { expected: " + optional_hex(expected_) + ", mismatch: " + optional_hex(mismatch()) + " }";
}

trust::CertVerifier PinnedServerVerifier::as_cert_verifier(std::shared_ptr<PinnedServerVerifier> verifier) {
    // The captured pointer keeps the verifier alive as long as any copy of the callback exists. It
    // must not be null, as the lambda dereferences it.
    return [verifier = std::move(verifier)](std::span<const std::uint8_t> der) {
        return verifier->check_certificate(der);
    };
}

// ---- client certificates (used by the host) ------------------------------------------------

PinnedClientVerifier::PinnedClientVerifier(std::shared_ptr<const identity::AccessPolicy> policy)
    : policy_(std::move(policy)) {}

trust::CertCheck PinnedClientVerifier::check_certificate(std::span<const std::uint8_t> end_entity_der) const {
    auto key = key_of(end_entity_der);
    // The key is read before the policy is looked at, so an unreadable certificate gives `fail`
    // even when there is no policy.
    if (!key) return key.error();
    // Without a policy nobody is allowed: a host built without one must not admit every device.
    if (!policy_) return {trust::CertVerdict::refuse, std::string(kNoPolicyText)};
    const auto fingerprint = identity::fingerprint_of_key(*key);
    if (policy_->allows(fingerprint)) return {trust::CertVerdict::accept, {}};
    return {trust::CertVerdict::refuse, "cihaz izinli değil: " + identity::encode_hex_lower(fingerprint)};
}

std::string PinnedClientVerifier::debug_text() const {
    return "PinnedClientVerifier { policy: " + (policy_ ? policy_->debug_text() : std::string("none")) + " }";
}

trust::CertVerifier PinnedClientVerifier::as_cert_verifier(std::shared_ptr<PinnedClientVerifier> verifier) {
    return [verifier = std::move(verifier)](std::span<const std::uint8_t> der) {
        return verifier->check_certificate(der);
    };
}

}  // namespace ryn::identity::trust
