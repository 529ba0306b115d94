#pragma once
// SHA-256 over the bytes of a transfer, computed as they pass, and its text form on the wire.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ryn::files {

class Sha256 {
public:
    Sha256() { crypto_hash_sha256_init(&state_); }
    void update(std::span<const std::uint8_t> bytes) { crypto_hash_sha256_update(&state_, bytes.data(), bytes.size()); }
    std::array<std::uint8_t, 32> finish() {
        std::array<std::uint8_t, 32> out{};
        crypto_hash_sha256_final(&state_, out.data());
        return out;
    }

private:
    crypto_hash_sha256_state state_{};
};

// 64 lower-case hexadecimal digits, high nibble first.
std::string sha256_to_hex(std::span<const std::uint8_t, 32> digest);

// The receiver's comparison with a trailer's text: same length, ASCII letters without regard to
// case. `own_hex` is our own lower-case text.
bool trailer_digest_matches(std::string_view own_hex, std::string_view trailer) noexcept;

}  // namespace ryn::files
