#pragma once
// Data protection for the current user: small secrets (the device key, the access-code hash) are
// sealed with libsodium's secretbox under a per-user master key. The master key lives in the
// desktop's Secret Service when one is reachable, else in a 0600 key file outside the data folder.
//
// A sealed blob names the store that holds its master key, so a blob is only ever opened with the
// key it was sealed with: a store that cannot be reached is an I/O error, never "damaged" (a
// damaged answer makes the caller throw the key file away and the device number would change).
// A blob that fails authentication, is cut short, or whose master key is gone reads as damaged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"

namespace ryn::platform::protect {

enum class ProtectErrorKind {
    Io,       // the key store could not be reached or read; the blob may be fine
    Damaged,  // the blob cannot be opened: tampered, truncated, foreign, or its master key is gone
};

// Codes keep the numbering of the data-protection interface the callers' texts were written for.
inline constexpr std::uint32_t kCodeInvalidData = 13;       // blob damaged
inline constexpr std::uint32_t kCodeInvalidParameter = 87;  // input of 4 GiB or more

struct ProtectError {
    ProtectErrorKind kind = ProtectErrorKind::Io;
    std::uint32_t code = 0;     // errno for file failures, kCode* otherwise
    std::string message;        // the store's or the operating system's own text
    std::error_code os_error;   // set when the operating system reported the failure
};

inline constexpr std::size_t kMasterKeySize = 32;

// Where the per-user master key is kept. `tag` is written into every blob sealed with this store.
class MasterKeyStore {
public:
    virtual ~MasterKeyStore() = default;
    virtual std::uint8_t tag() const = 0;
    // Whether the store can be used right now (for choosing where new blobs go).
    virtual bool reachable() = 0;
    // The master key; absent when the store holds none. An unreachable store is an Io error.
    virtual base::Result<std::optional<base::SecretBytes>, ProtectError> load() = 0;
    // Returns the key in force after the call: a new random key, or the one another process
    // stored first (so that two racing processes end up with the same key).
    virtual base::Result<base::SecretBytes, ProtectError> load_or_create() = 0;
};

inline constexpr std::uint8_t kTagSecretService = 1;
inline constexpr std::uint8_t kTagKeyFile = 2;

// Master key in a file of its own (0600, folder 0700), created once and never rewritten; one of
// the wrong size reads as damaged and is moved aside (".bozuk-<seconds>") when a key is needed.
class KeyFileStore final : public MasterKeyStore {
public:
    explicit KeyFileStore(std::filesystem::path path);
    std::uint8_t tag() const override { return kTagKeyFile; }
    bool reachable() override { return true; }
    base::Result<std::optional<base::SecretBytes>, ProtectError> load() override;
    base::Result<base::SecretBytes, ProtectError> load_or_create() override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
};

// Master key as a Secret Service item (libsecret), stored in Base64.
class SecretServiceStore final : public MasterKeyStore {
public:
    SecretServiceStore();
    std::uint8_t tag() const override { return kTagSecretService; }
    bool reachable() override;
    base::Result<std::optional<base::SecretBytes>, ProtectError> load() override;
    base::Result<base::SecretBytes, ProtectError> load_or_create() override;

private:
    std::mutex mutex_;
};

// One call of data protection in either direction, for the current user.
class DataProtector {
public:
    virtual ~DataProtector() = default;
    virtual base::Result<std::vector<std::uint8_t>, ProtectError> protect(std::span<const std::uint8_t> plain) = 0;
    virtual base::Result<base::SecretBytes, ProtectError> unprotect(std::span<const std::uint8_t> blob) = 0;
};

// Blob layout: version byte 1, store tag, 24-byte nonce, secretbox output (16-byte tag + data).
inline constexpr std::uint8_t kBlobVersion = 1;

class SecretboxProtector final : public DataProtector {
public:
    // `stores` in order of preference for new blobs; the first reachable one is used.
    explicit SecretboxProtector(std::vector<std::shared_ptr<MasterKeyStore>> stores);
    base::Result<std::vector<std::uint8_t>, ProtectError> protect(std::span<const std::uint8_t> plain) override;
    base::Result<base::SecretBytes, ProtectError> unprotect(std::span<const std::uint8_t> blob) override;

private:
    std::vector<std::shared_ptr<MasterKeyStore>> stores_;
};

// $XDG_CONFIG_HOME/T-VANO-koruma/ana-anahtar (default ~/.config/...): deliberately not in the data
// folder, so that a copied data folder does not carry the key that opens it.
std::filesystem::path default_key_file_path();

// The protector of the running program: Secret Service first, the key file as fall-back.
std::shared_ptr<DataProtector> make_user_protector();

}  // namespace ryn::platform::protect
