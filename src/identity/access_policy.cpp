/*
 * Decides whether a device fingerprint is admitted, using a block list and an optional allow list.
 * Lookups share a list's lock, while a replacement takes it exclusively. As the locks are taken
 * one after the other, a check that overlaps two replacements may see one list old and the other
 * new.
 */
#include "identity/access_policy.hpp"

#include <mutex>

namespace ryn::identity {

AccessPolicy::AccessPolicy(std::optional<FingerprintSet> allowlist, FingerprintSet denylist)
    : allowlist_(std::move(allowlist)), denylist_(std::move(denylist)) {}

bool AccessPolicy::allows(const Fingerprint& fingerprint) const {
    {
        std::shared_lock lock(deny_mutex_);
        if (denylist_.count(fingerprint) != 0) return false;
    }
    std::shared_lock lock(allow_mutex_);
    return !allowlist_ || allowlist_->count(fingerprint) != 0;
}

void AccessPolicy::replace_denylist(FingerprintSet denylist) {
    std::unique_lock lock(deny_mutex_);
    // The parameter now holds the old set, which is freed only after the lock is released.
    denylist_.swap(denylist);
}

void AccessPolicy::replace_allowlist(std::optional<FingerprintSet> allowlist) {
    std::unique_lock lock(allow_mutex_);
    allowlist_.swap(allowlist);
}

std::optional<FingerprintSet> AccessPolicy::allowlist() const {
    std::shared_lock lock(allow_mutex_);
    return allowlist_;
}

FingerprintSet AccessPolicy::denylist() const {
    std::shared_lock lock(deny_mutex_);
    return denylist_;
}

// Without an allow list this returns false although allows() may admit the device: it tests
// membership, not admission.
bool AccessPolicy::in_allowlist(const Fingerprint& fingerprint) const {
    std::shared_lock lock(allow_mutex_);
    return allowlist_ && allowlist_->count(fingerprint) != 0;
}

namespace {
std::string set_text(const FingerprintSet& set) {
    std::string out = "{";
    bool first = true;
    for (const auto& fp : set) {
        out += first ? "" : ", ";
        out += encode_hex_lower(fp);
        first = false;
    }
    return out + "}";
}
}  // namespace

std::string AccessPolicy::debug_text() const {
    // Works on copies, so no lock is held while the text is built.
    auto allow = allowlist();
    auto deny = denylist();
    return "AccessPolicy { allowlist: " + (allow ? set_text(*allow) : std::string("none")) +
           ", denylist: " + set_text(deny) + " }";
}

}  // namespace ryn::identity
