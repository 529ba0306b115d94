#pragma once
// Access codes: the format rule, the scrypt hash record `PinHash`, its stored form, and the
// host's constant-time check of a presented code.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.hpp"
#include "base/result.hpp"
#include "identity/device_identity.hpp"

namespace ryn::identity {

enum class PinErrorKind { Format, Scrypt };

struct PinError {
    PinErrorKind kind = PinErrorKind::Format;
    std::string detail;  // Scrypt only
};

// "PIN ya 6 rakam ya da 8-64 karakterlik harf/rakam olmalı" / "scrypt hatası: {}".
std::string describe_pin_error(const PinError& error);

// Six ASCII digits, or 8 to 64 ASCII letters and digits (counted in bytes).
base::Status<PinError> check_pin_format(std::string_view code);

struct PinHash {
    std::vector<std::uint8_t> salt;  // 16 random bytes
    std::uint8_t log_n = 14;
    std::uint32_t r = 8;
    std::uint32_t p = 1;
    std::vector<std::uint8_t> hash;  // 32 bytes
    friend bool operator==(const PinHash&, const PinHash&) = default;
};

inline constexpr std::uint8_t kPinLogN = 14;
inline constexpr std::uint32_t kPinR = 8;
inline constexpr std::uint32_t kPinP = 1;
inline constexpr std::size_t kPinSaltSize = 16;
inline constexpr std::size_t kPinHashSize = 32;

// Bound on the work one derivation may do, so that an edited stored record cannot make every
// remote attempt allocate or compute without limit. Both the table 128·r·N and the mixing work
// 128·r·N·p must stay within `max_bytes`. Records this program makes need 16 MiB.
struct ScryptLimit {
    std::uint64_t max_bytes = 64ull << 20;
    static constexpr ScryptLimit unlimited() { return ScryptLimit{~std::uint64_t{0}}; }
};

inline constexpr std::string_view kInvalidScryptParameters = "invalid scrypt parameters";
inline constexpr std::string_view kScryptOverLimit = "scrypt work over limit";

// scrypt (RFC 7914) with N = 2^log_n and a 32-byte result.
base::Result<std::array<std::uint8_t, 32>, PinError> derive_pin_hash(std::span<const std::uint8_t> code,
                                                               std::span<const std::uint8_t> salt,
                                                               std::uint8_t log_n, std::uint32_t r,
                                                               std::uint32_t p,
                                                               ScryptLimit limit = {});

// A new record for `code` (format checked first): fresh salt, log_n 14, r 8, p 1.
base::Result<PinHash, PinError> make_pin_hash(std::string_view code);

// The host's check of a presented code: format, salt length, derivation within the limit, then a
// constant-time compare. Takes ownership of the code (its buffer wipes itself) and wipes the
// derived key on every path. Runs on a blocking thread.
bool run_pin_check_job(base::SecretBytes code, PinHash stored, ScryptLimit limit = {});

// Compact JSON with keys in field order, byte strings as arrays of numbers:
// {"salt":[...],"log_n":14,"r":8,"p":1,"hash":[...]}.
std::string pin_hash_to_json(const PinHash& record);
base::Result<PinHash, std::string> pin_hash_from_json(std::string_view json);

// Stored form under "pin_protected": lower-case hex of the protected JSON.
base::Result<std::string, std::string> encode_stored_pin_hash(const PinHash& record,
                                                        platform::protect::DataProtector& protector);
// Hex of either case, unprotected, parsed.
base::Result<PinHash, std::string> decode_stored_pin_hash(std::string_view stored,
                                                    platform::protect::DataProtector& protector);

}  // namespace ryn::identity
