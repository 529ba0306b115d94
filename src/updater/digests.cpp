/*
 * Converts digests between text and bytes and compares them. decode_digest trims the text, tries
 * hex, then falls back to strict Base64, and accepts only a result of exactly the wanted length.
 * Text that fits neither form gives nothing rather than a partial result.
 */
#include "updater/digests.hpp"

#include <sodium.h>

#include "wire/text_clean.hpp"

namespace ryn::updater {

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // Room for the unpadded case; padding makes the result shorter. 44 characters reserve 33
    // bytes, of which a 32-byte digest keeps 32.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    // Only the one canonical spelling counts (unused bits zero).
    std::string again(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(again.data(), again.size(), out.data(), out.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the terminating zero, which must go before comparing: 32 bytes
    // need 45 characters, 44 of them text.
    again.resize(std::char_traits<char>::length(again.c_str()));
    if (again != text) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_digest(std::string_view text, std::size_t n) {
    text = wire::trim_white_space(text);
    auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // For n = 32, hex has 64 characters and Base64 44, so length tells them apart. Text of the hex
    // length with other characters still goes on to Base64.
    if (text.size() == 2 * n) {
        bool all_hex = true;
        for (char c : text)
            if (hex_value(c) < 0) all_hex = false;
        if (all_hex) {
            std::vector<std::uint8_t> out(n);
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
            return out;
        }
    }
    auto b = decode_base64_strict(text);
    if (!b || b->size() != n) return std::nullopt;
    return b;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool digests_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // sodium_memcmp takes the same time wherever the bytes differ. Empty spans, whose pointers may
    // be null, count as equal without calling it.
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ryn::updater
