/*
 * Writes a digest as hex text and checks a trailer's text against such text.
 */
#include "files/digest.hpp"

namespace ryn::files {

std::string sha256_to_hex(std::span<const std::uint8_t, 32> digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        // 0xA7 gives 'a' (index 10), then '7'.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

bool trailer_digest_matches(std::string_view own_hex, std::string_view trailer) noexcept {
    // Keeps the loop, bounded by `own_hex`, from reading past a shorter trailer.
    if (own_hex.size() != trailer.size()) return false;
    for (std::size_t i = 0; i < own_hex.size(); ++i) {
        char a = own_hex[i];
        char b = trailer[i];
        // Folds only A-Z, whatever the locale: 'C' becomes 'c'.
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace ryn::files
