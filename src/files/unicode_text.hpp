#pragma once
// The few Unicode services the file rules need: walking UTF-8 by code point, the length a name
// has in UTF-16 units (what the other side's file system counts), the full case mappings and the
// White_Space property (both from ICU, so they follow the Unicode tables exactly).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::files {

// The code points of `text`, or none when it is not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included).
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// 2 for a code point outside the Basic Multilingual Plane, 1 otherwise.
inline std::size_t utf16_units(char32_t cp) noexcept { return cp >= 0x10000 ? 2 : 1; }
std::size_t utf16_length(std::u32string_view text) noexcept;

// Full, locale-independent case mappings of a whole string (final sigma included for lower case).
std::string to_upper_full(std::string_view utf8);
std::string to_lower_full(std::string_view utf8);

bool is_white_space(char32_t cp) noexcept;

}  // namespace ryn::files
