/*
 * Keeps one random key in memory and hands out copies of it, creating it on the first
 * load_or_create(). One mutex guards the key and the reachable flag, so a test can change either
 * while another thread is loading. Being unreachable hides the key without dropping it.
 */
#pragma once
// An in-memory master key store for tests: can be made unreachable, can lose its key.

#include <sodium.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/protect/protect.hpp"

namespace ryn::testing {

class FakeKeyStore final : public platform::protect::MasterKeyStore {
public:
    explicit FakeKeyStore(std::uint8_t tag = platform::protect::kTagKeyFile) : tag_(tag) {}
    std::uint8_t tag() const override { return tag_; }

    bool reachable() override {
        std::lock_guard lock(mutex_);
        return reachable_;
    }
    // Tells two cases apart: an unreachable store is an error, while a reachable store without a
    // key is a success holding an empty optional. It does not create a key.
    base::Result<std::optional<base::SecretBytes>, platform::protect::ProtectError> load() override {
        std::lock_guard lock(mutex_);
        if (!reachable_) return base::Err{unreachable()};
        return key_;
    }
    base::Result<base::SecretBytes, platform::protect::ProtectError> load_or_create() override {
        std::lock_guard lock(mutex_);
        if (!reachable_) return base::Err{unreachable()};
        if (!key_) {
            // sodium_init() returns 1 when the library is already initialised, so only a negative
            // result is a failure.
            if (sodium_init() < 0) return base::Err{platform::protect::ProtectError{platform::protect::ProtectErrorKind::Io, 0, "libsodium başlatılamadı", {}}};
            base::SecretBytes key(platform::protect::kMasterKeySize);
            randombytes_buf(key.data(), key.size());
            key_ = std::move(key);
        }
        return *key_;
    }

    void set_reachable(bool reachable) {
        std::lock_guard lock(mutex_);
        reachable_ = reachable;
    }
    // The store stays reachable: the next load() finds nothing, and the next load_or_create()
    // makes a different random key.
    void forget_key() {
        std::lock_guard lock(mutex_);
        key_.reset();
    }

private:
    static platform::protect::ProtectError unreachable() { return platform::protect::ProtectError{platform::protect::ProtectErrorKind::Io, 0, "sahte depo erişilemez", {}}; }

    std::uint8_t tag_;
    std::mutex mutex_;
    bool reachable_ = true;
    std::optional<base::SecretBytes> key_;
};

// A data protector whose master key lives only in `store`.
inline std::shared_ptr<platform::protect::SecretboxProtector> fake_protector(
    std::shared_ptr<FakeKeyStore> store = std::make_shared<FakeKeyStore>()) {
    return std::make_shared<platform::protect::SecretboxProtector>(
        std::vector<std::shared_ptr<platform::protect::MasterKeyStore>>{std::move(store)});
}

}  // namespace ryn::testing
