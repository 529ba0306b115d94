#pragma once
// The installation's Ed25519 device key and its protected key file "kimlik.bin".
//
// The file holds exactly the bytes the data-protection layer returns for the key's 83-byte PKCS#8
// form, nothing else. Only the seed is ever stored; every temporary copy of it is wiped.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "platform/protect/protect.hpp"
#include "base/secret_bytes.hpp"

namespace ryn::identity {

using SecretBytes = base::SecretBytes;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kKeyFileName = "kimlik.bin";
inline constexpr std::size_t kPkcs8Size = 83;

class DeviceIdentity {
public:
    // Derives the key pair from a 32-byte seed (RFC 8032).
    static DeviceIdentity from_seed(std::span<const std::uint8_t, 32> seed);
    // A new key from the operating system's secure random source.
    static DeviceIdentity generate();

    DeviceIdentity(const DeviceIdentity& other);
    DeviceIdentity& operator=(const DeviceIdentity& other);
    DeviceIdentity(DeviceIdentity&& other) noexcept;
    DeviceIdentity& operator=(DeviceIdentity&& other) noexcept;
    ~DeviceIdentity();

    const PublicKey& public_key() const noexcept { return public_key_; }
    // Deterministic Ed25519 signature (RFC 8032).
    Signature sign(std::span<const std::uint8_t> message) const;
    // The seed, copied into a buffer that wipes itself.
    SecretBytes seed() const;

private:
    DeviceIdentity() = default;
    std::array<std::uint8_t, 64> secret_{};  // seed followed by the public key
    PublicKey public_key_{};
};

enum class IdentityErrorKind { Io, Corrupt, Key };

struct IdentityError {
    IdentityErrorKind kind = IdentityErrorKind::Io;
    std::string detail;    // for Io the error's own text, else the carried text
    std::error_code code;  // for Io when the operating system gave one
};

// "kimlik dosyası okunamadı: {}", "kimlik çözülemiyor (DPAPI/anahtar bozuk olabilir): {}",
// "anahtar üretilmedi/içe aktarılamadı: {}".
std::string describe_identity_error(const IdentityError& error);

// The 83-byte PKCS#8 v1 (RFC 5958 / RFC 8410) form with the public key.
SecretBytes encode_identity_pkcs8(const DeviceIdentity& identity);
// The 48-byte PKCS#8 v0 form without the public key (RFC 8410): the form the TLS layer (GnuTLS
// 3.7) can load; it does not read the v1 form.
SecretBytes encode_identity_pkcs8_v0(const DeviceIdentity& identity);
// Reads PKCS#8 v0 (no public key) and v1 (public key present and matching the seed).
base::Result<DeviceIdentity, std::string> decode_identity_pkcs8(std::span<const std::uint8_t> der);

// Protection helpers for other secrets kept by the program (the access-code hash record).
// Errors as text: "CryptProtectData hata {code}", or the store's I/O text.
base::Result<std::vector<std::uint8_t>, std::string> dpapi_protect(platform::protect::DataProtector& protector,
                                                             std::span<const std::uint8_t> plain);

// Makes a new key and stores it: folder created (0700), "kimlik.bin.tmp" written 0600 and
// synced, renamed over the key file, folder synced.
base::Result<DeviceIdentity, IdentityError> create_device_identity(platform::protect::DataProtector& protector,
                                                             const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& key_file);

// Reads and opens the key file. Io: missing or unreadable file, or an unreachable key store.
// Corrupt: empty file, a blob that does not open, or a bad PKCS#8 form.
base::Result<DeviceIdentity, IdentityError> load_device_identity(platform::protect::DataProtector& protector,
                                                           const std::filesystem::path& key_file);

// What start-up does with the key file: load it; when missing, create one; when Corrupt, move
// it aside as "<name>.bozuk-<Unix seconds>" and create a new one (the device number changes).
struct OpenedIdentity {
    DeviceIdentity identity;
    bool created = false;                           // no usable key existed before
    std::optional<std::filesystem::path> moved_to;  // where a damaged file was put
    std::optional<IdentityError> damage;            // why it was moved aside
};
base::Result<OpenedIdentity, IdentityError> open_device_identity(platform::protect::DataProtector& protector,
                                                           const std::filesystem::path& data_dir,
                                                           std::chrono::system_clock::time_point now);

}  // namespace ryn::identity
