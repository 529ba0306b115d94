#pragma once
// SHA-256 over the bytes of a transfer, computed as they pass, and its text form on the wire.

#include <gnutls/crypto.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ryn::files {

// GnuTLS's SHA-256 uses the processor's SHA instructions where they exist (several times the
// speed of a portable one, which would bound the transfer rate); libsodium's serves as a fall-back.
class Sha256 {
public:
    Sha256() {
        if (gnutls_hash_init(&fast_, GNUTLS_DIG_SHA256) != 0) fast_ = nullptr;
        crypto_hash_sha256_init(&portable_);
    }
    ~Sha256() {
        if (fast_) gnutls_hash_deinit(fast_, nullptr);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes) {
        if (fast_)
            gnutls_hash(fast_, bytes.data(), bytes.size());
        else
            crypto_hash_sha256_update(&portable_, bytes.data(), bytes.size());
    }
    std::array<std::uint8_t, 32> finish() {
        std::array<std::uint8_t, 32> out{};
        if (fast_) {
            gnutls_hash_deinit(fast_, out.data());
            fast_ = nullptr;
        } else {
            crypto_hash_sha256_final(&portable_, out.data());
        }
        return out;
    }

private:
    gnutls_hash_hd_t fast_ = nullptr;
    crypto_hash_sha256_state portable_{};
};

// 64 lower-case hexadecimal digits, high nibble first.
std::string sha256_to_hex(std::span<const std::uint8_t, 32> digest);

// The receiver's comparison with a trailer's text: same length, ASCII letters without regard to
// case. `own_hex` is our own lower-case text.
bool trailer_digest_matches(std::string_view own_hex, std::string_view trailer) noexcept;

}  // namespace ryn::files
