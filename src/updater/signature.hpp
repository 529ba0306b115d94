#pragma once
// The publisher's Ed25519 signature over a manifest's version, package size and SHA-256, and the
// public keys this build trusts. Keys are a build option (public keys only); a build without any
// trusts no manifest at all.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_manifest.hpp"

namespace ryn::updater {

using SigningKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kUpdateSigningContext = "t-vano-update-v1";

inline constexpr const char* kSignatureFailedText =
    "Güncelleme bilgisinin imzası doğrulanamadı; güvenlik nedeniyle güncelleme indirilmedi. Sorun sürerse Molvenia "
    "ile iletişime geçin.";
// A build made without a publisher's key: nothing went wrong, updates were never set up in it.
inline constexpr const char* kNoSigningKeysText =
    "Bu derlemede güncellemeler ayarlanmamış (yayıncının imza anahtarı eklenmemiş); yeni sürüm denetlenmedi.";

// The keys given to the build (CMake cache variable RYN_UPDATE_SIGNING_KEYS: 64-digit hexadecimal
// public keys separated by ";" or ","); empty when none were given.
std::vector<SigningKey> build_signing_keys();
// Reads such a list; nothing when an entry is not 64 hexadecimal digits.
std::optional<std::vector<SigningKey>> parse_signing_keys(std::string_view text);

// "t-vano-update-v1" LF version LF size LF sha256 in lower-case hexadecimal; no final LF.
std::string signed_text(std::string_view version, std::uint64_t size, std::span<const std::uint8_t> sha256);

// True when one of the keys (tried in order, invalid ones skipped) accepts the base64 signature
// over the signed text. False for an empty key list.
bool signature_matches(std::span<const SigningKey> keys, std::string_view version, std::uint64_t size,
                       std::span<const std::uint8_t> sha256, std::string_view sig_base64);

// The manifest check: nothing when it passes, else the user text (after the log line).
std::optional<std::string> verify_update_signature(std::span<const SigningKey> keys, const UpdateManifest& manifest);

}  // namespace ryn::updater
