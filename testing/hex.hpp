#pragma once
// Hex helpers for byte-exact expectations.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::testing {

// Parses hex digits, ignoring blanks: "A1 6a" -> {0xA1, 0x6A}.
inline std::vector<std::uint8_t> unhex(std::string_view s) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// The hex of a text's bytes, for building expectations from readable names.
inline std::string hex_of(std::string_view text) {
    return hex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace ryn::testing
