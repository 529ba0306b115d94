/*
 * Turns a 32-byte public key into its SHA-256 fingerprint and writes that fingerprint in three
 * text forms. The functions that take a key hash it first and pass the result to the formatter for
 * that form. Both identity records are filled through these same formatters, so the texts for one
 * key agree wherever they are built. Only the full hexadecimal form can be read back into a
 * fingerprint.
 */
#include "identity/fingerprint.hpp"

#include <sodium.h>

namespace ryn::identity {

Fingerprint fingerprint_of_key(std::span<const std::uint8_t, 32> public_key) {
    Fingerprint fp{};
    crypto_hash_sha256(fp.data(), public_key.data(), public_key.size());
    return fp;
}

std::string encode_hex_lower(std::span<const std::uint8_t, 32> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : bytes) {
        // The high half goes first: 0x4F becomes "4" and then "f".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

namespace {
// Gives 0 to 15, or -1 for a character that is no hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Fingerprint> parse_fingerprint_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    Fingerprint fp{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        // Tested before the shift, so the -1 marker never reaches the byte. For "A7" the halves
        // are 10 and 7, giving 10 * 16 + 7 = 167.
        if (hi < 0 || lo < 0) return std::nullopt;
        fp[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return fp;
}

std::string display_fingerprint(const Fingerprint& fingerprint) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // 32 digits and 3 spaces.
    out.reserve(35);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 8 || i == 12) out.push_back(' ');
        out.push_back(kDigits[fingerprint[i] >> 4]);
        out.push_back(kDigits[fingerprint[i] & 0x0F]);
    }
    return out;
}

std::string device_number_from_fingerprint(std::span<const std::uint8_t, 4> b) {
    // Each byte is widened to 32 unsigned bits first; shifted as a plain int, a top byte of 0x80
    // or more would run into the sign bit.
    const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    // Bytes 66 68 7A AD give 1718123181; modulo 900000000 that is 818123181, and the number is
    // 918123181. The result lies between 100000000 and 999999999, so it never has a leading zero.
    // Different keys can share a number, so it does not replace the fingerprint in a comparison.
    return std::to_string(100000000u + n % 900000000u);
}

namespace {
// The span points into fp. With a temporary, as in device_number_of_key, it is valid only until
// the end of that full expression.
std::span<const std::uint8_t, 4> first_four(const Fingerprint& fp) { return std::span<const std::uint8_t, 4>(fp.data(), 4); }
}  // namespace

std::string device_number_of_key(std::span<const std::uint8_t, 32> public_key) {
    return device_number_from_fingerprint(first_four(fingerprint_of_key(public_key)));
}
std::string display_fingerprint_of_key(std::span<const std::uint8_t, 32> public_key) {
    return display_fingerprint(fingerprint_of_key(public_key));
}
std::string hex_fingerprint_of_key(std::span<const std::uint8_t, 32> public_key) {
    return encode_hex_lower(fingerprint_of_key(public_key));
}

IdentityInfo IdentityInfo::from_public_key(std::span<const std::uint8_t, 32> public_key) {
    IdentityInfo info;
    info.device_id = device_number_of_key(public_key);
    info.fingerprint_display = display_fingerprint_of_key(public_key);
    info.fingerprint_hex = hex_fingerprint_of_key(public_key);
    return info;
}

PeerIdentity PeerIdentity::from_fingerprint(const Fingerprint& fingerprint) {
    PeerIdentity peer;
    peer.fingerprint_hex = encode_hex_lower(fingerprint);
    peer.fingerprint_display = display_fingerprint(fingerprint);
    peer.device_id = device_number_from_fingerprint(first_four(fingerprint));
    peer.fingerprint = fingerprint;
    return peer;
}

PeerIdentity PeerIdentity::from_public_key(std::span<const std::uint8_t, 32> public_key) {
    return from_fingerprint(fingerprint_of_key(public_key));
}

}  // namespace ryn::identity
