/*
 * Counts UTF-16 units and maps case by way of ICU's UTF-16 strings, where malformed UTF-8 turns
 * into U+FFFD.
 */
#include "files/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ryn::files {

std::size_t utf16_length(std::u32string_view text) noexcept {
    std::size_t n = 0;
    for (char32_t cp : text) n += utf16_units(cp);
    return n;
}

std::string to_upper_full(std::string_view utf8) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    // The root locale keeps i to I; Turkish rules would give İ. The length can change, as ß
    // becomes SS.
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string to_lower_full(std::string_view utf8) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace ryn::files
