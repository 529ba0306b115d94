#pragma once
// The host's device lists: an optional allow list and a block list of fingerprints. The block
// list wins; with no allow list everybody else is admitted; an allow list that is present but
// empty admits nobody. Each list has its own reader-writer lock and is replaced whole; the two
// locks are never held at once.

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "identity/fingerprint.hpp"

namespace ryn::identity {

using FingerprintSet = std::set<Fingerprint>;

class AccessPolicy {
public:
    AccessPolicy() = default;
    AccessPolicy(std::optional<FingerprintSet> allowlist, FingerprintSet denylist);

    bool allows(const Fingerprint& fingerprint) const;

    // Replaces one list whole. Settings code replaces the block list first, then the allow list.
    void replace_denylist(FingerprintSet denylist);
    void replace_allowlist(std::optional<FingerprintSet> allowlist);

    std::optional<FingerprintSet> allowlist() const;
    FingerprintSet denylist() const;
    bool in_allowlist(const Fingerprint& fingerprint) const;

    // "AccessPolicy { allowlist: ..., denylist: ... }" with fingerprints as lower-case hex.
    std::string debug_text() const;

private:
    mutable std::shared_mutex allow_mutex_;
    std::optional<FingerprintSet> allowlist_;
    mutable std::shared_mutex deny_mutex_;
    FingerprintSet denylist_;
};

}  // namespace ryn::identity
