#pragma once
// An in-memory master key store for tests: can be made unreachable, can lose its key.

#include <sodium.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/protect/protect.hpp"

namespace ryn::protect {

class FakeKeyStore final : public MasterKeyStore {
public:
    explicit FakeKeyStore(std::uint8_t tag = kTagKeyFile) : tag_(tag) {}
    std::uint8_t tag() const override { return tag_; }

    bool reachable() override {
        std::lock_guard lock(mutex_);
        return reachable_;
    }
    Result<std::optional<SecretBytes>, ProtectError> load() override {
        std::lock_guard lock(mutex_);
        if (!reachable_) return Err{unreachable()};
        return key_;
    }
    Result<SecretBytes, ProtectError> load_or_create() override {
        std::lock_guard lock(mutex_);
        if (!reachable_) return Err{unreachable()};
        if (!key_) {
            if (sodium_init() < 0) return Err{ProtectError{ProtectErrorKind::Io, 0, "libsodium başlatılamadı", {}}};
            SecretBytes key(kMasterKeySize);
            randombytes_buf(key.data(), key.size());
            key_ = std::move(key);
        }
        return *key_;
    }

    void set_reachable(bool reachable) {
        std::lock_guard lock(mutex_);
        reachable_ = reachable;
    }
    void forget_key() {
        std::lock_guard lock(mutex_);
        key_.reset();
    }

private:
    static ProtectError unreachable() { return ProtectError{ProtectErrorKind::Io, 0, "sahte depo erişilemez", {}}; }

    std::uint8_t tag_;
    std::mutex mutex_;
    bool reachable_ = true;
    std::optional<SecretBytes> key_;
};

}  // namespace ryn::protect
