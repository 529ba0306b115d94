#pragma once
// Fingerprints (SHA-256 of the Ed25519 public key) and their written forms: 64 lower-case hex
// digits, the 35-character display text, and the nine-digit device number.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/device_identity.hpp"

namespace ryn::identity {

using Fingerprint = std::array<std::uint8_t, 32>;

Fingerprint fingerprint_of_key(std::span<const std::uint8_t, 32> public_key);

// The one writer of hexadecimal fingerprints: 64 lower-case digits.
std::string encode_hex_lower(std::span<const std::uint8_t, 32> bytes);
// Exactly 64 hex digits of either case, nothing around or between them.
std::optional<Fingerprint> parse_fingerprint_hex(std::string_view text);

// First 16 bytes as upper-case hex in four groups of eight: "66687AAD F862BD77 6C8FC18B 8E9F8E20".
std::string display_fingerprint(const Fingerprint& fingerprint);
// 100000000 + (big-endian u32 of the first four bytes mod 900000000), nine digits.
std::string device_number_from_fingerprint(std::span<const std::uint8_t, 4> first_bytes);

std::string device_number_of_key(std::span<const std::uint8_t, 32> public_key);
std::string display_fingerprint_of_key(std::span<const std::uint8_t, 32> public_key);
std::string hex_fingerprint_of_key(std::span<const std::uint8_t, 32> public_key);

// The installation's own identity texts.
struct IdentityInfo {
    std::string device_id;
    std::string fingerprint_display;
    std::string fingerprint_hex;

    static IdentityInfo from_public_key(std::span<const std::uint8_t, 32> public_key);
    friend bool operator==(const IdentityInfo&, const IdentityInfo&) = default;
};

// The identity of the other end of a connection; all four fields describe one fingerprint.
struct PeerIdentity {
    std::string fingerprint_hex;
    std::string fingerprint_display;
    std::string device_id;
    Fingerprint fingerprint{};

    static PeerIdentity from_fingerprint(const Fingerprint& fingerprint);
    static PeerIdentity from_public_key(std::span<const std::uint8_t, 32> public_key);
    friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

}  // namespace ryn::identity
