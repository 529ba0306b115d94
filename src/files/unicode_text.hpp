#pragma once
// The few Unicode services the file rules need beyond reading UTF-8 (wire/text_clean.hpp): the
// length a name has in UTF-16 units (what the other side's file system counts) and the full case
// mappings (from ICU, so they follow the Unicode tables exactly).

#include <cstddef>
#include <string>
#include <string_view>

namespace ryn::files {

// 2 for a code point outside the Basic Multilingual Plane, 1 otherwise.
inline std::size_t utf16_units(char32_t cp) noexcept { return cp >= 0x10000 ? 2 : 1; }
std::size_t utf16_length(std::u32string_view text) noexcept;

// Full, locale-independent case mappings of a whole string (final sigma included for lower case).
std::string to_upper_full(std::string_view utf8);
std::string to_lower_full(std::string_view utf8);

}  // namespace ryn::files
