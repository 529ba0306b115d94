/*
 * Turns a text list into raw 32-byte keys, rebuilds the exact bytes that were signed and asks
 * libsodium whether one of the keys accepts the signature. A manifest goes from
 * verify_update_signature through signature_matches to signed_text. A missing field, an
 * undecodable value or an empty key list ends in refusal, not in an error of its own.
 */
#include "updater/signature.hpp"

#include <sodium.h>

#include "logs/text_log.hpp"
#include "wire/text_clean.hpp"
#include "updater/digests.hpp"

#ifndef RYN_UPDATE_SIGNING_KEYS
#define RYN_UPDATE_SIGNING_KEYS ""
#endif

namespace ryn::updater {

// Empty entries are skipped, so "K1;;K2," gives two keys and blank text gives an empty list. One
// malformed entry rejects the whole list, so a typing error can't silently drop just one key.
std::optional<std::vector<SigningKey>> parse_signing_keys(std::string_view text) {
    std::vector<SigningKey> keys;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto sep = text.find_first_of(";,", pos);
        std::string_view item = wire::trim_white_space(text.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
        if (!item.empty()) {
            if (item.size() != 64) return std::nullopt;
            auto bytes = decode_digest(item, 32);
            if (!bytes) return std::nullopt;
            SigningKey k{};
            std::copy(bytes->begin(), bytes->end(), k.begin());
            keys.push_back(k);
        }
        if (sep == std::string_view::npos) break;
        pos = sep + 1;
    }
    return keys;
}

std::vector<SigningKey> build_signing_keys() {
    auto keys = parse_signing_keys(RYN_UPDATE_SIGNING_KEYS);
    // A malformed list becomes an empty one, which signature_matches refuses outright.
    return keys ? *keys : std::vector<SigningKey>{};
}

std::string signed_text(std::string_view version, std::uint64_t size, std::span<const std::uint8_t> sha256) {
    std::string out(kUpdateSigningContext);
    out += '\n';
    out += version;
    out += '\n';
    out += std::to_string(size);
    out += '\n';
    out += hex_lower(sha256);
    return out;
}

bool signature_matches(std::span<const SigningKey> keys, std::string_view version, std::uint64_t size,
                       std::span<const std::uint8_t> sha256, std::string_view sig_base64) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (keys.empty() || sodium_init() < 0) return false;
    auto sig = decode_base64_strict(wire::trim_white_space(sig_base64));
    // The verify call takes no signature length and reads crypto_sign_BYTES, so the size must be
    // settled first.
    if (!sig || sig->size() != crypto_sign_BYTES) return false;
    const std::string text = signed_text(version, size, sha256);
    for (const auto& key : keys) {
        // A key that is not a point of the curve is skipped; the next one is still tried.
        unsigned char curve[crypto_scalarmult_curve25519_BYTES];
        if (crypto_sign_ed25519_pk_to_curve25519(curve, key.data()) != 0) continue;
        if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        key.data()) == 0) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> verify_update_signature(std::span<const SigningKey> keys, const UpdateManifest& m) {
    bool passed = false;
    if (!keys.empty()) {
        // Only the SHA-256 is covered by the signature; a manifest carrying just a SHA-512 fails
        // here.
        auto digest = m.sha256 ? decode_digest(*m.sha256, 32) : std::nullopt;
        if (digest && m.size && m.sig) passed = signature_matches(keys, m.version, *m.size, *digest, *m.sig);
    }
    if (passed) return std::nullopt;
    logs::log_line(logs::kAppLog, "güncelleme: " + m.version + " sürümünün yayın imzası yok ya da tutmuyor; yok sayıldı");
    return std::string(kSignatureFailedText);
}

}  // namespace ryn::updater
