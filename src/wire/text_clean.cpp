/*
 * Reads UTF-8 one character at a time and builds the trimming, cutting, counting and cleaning on
 * that single reader. The reader always reports a length of at least one byte, so loops that
 * advance by it come to an end even on broken input, where each bad byte counts as one U+FFFD.
 * Only decode_utf8 looks at the valid flag and refuses such text. The cleaners return new strings,
 * while trimming and cutting return views into the caller's text, which has to outlive them.
 */
#include "wire/text_clean.hpp"
#include "wire/cbor/utf8.hpp"

#include <cstdint>
#include <vector>

namespace ryn::wire {
namespace {

using cbor::append_utf8;

// sanitize_display_text asks this before removed(), because tab, line feed and carriage return are
// controls too and would otherwise vanish and join the words around them.
bool folding(std::uint32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }

// Beyond controls this covers the soft hyphen, zero-width characters and direction marks and
// overrides. U+2028 and U+2029 fall in the ranges as well, so they disappear and do not become a
// blank as a line feed does.
bool removed(std::uint32_t c) {
    if (is_control(c)) return true;
    return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

// The offset must lie inside the text, as the first byte is read unchecked. For E2 82 AC the lead
// byte gives 2 with two bytes to come, the next makes it 0x82 and the last 0x20AC, the euro sign.
Utf8Char read_utf8_char(std::string_view s, std::size_t i) {
    constexpr Utf8Char kInvalid{0xFFFD, 1, false};
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kInvalid;
    }
    // i + need is the index of the last byte, so being equal to the size is already too far: a
    // three-byte lead at offset 0 of a two-byte text gives 0 + 2 >= 2.
    if (i + need >= s.size()) return kInvalid;
    for (std::size_t j = 1; j <= need; ++j) {
        const auto b = static_cast<std::uint8_t>(s[i + j]);
        if ((b & 0xC0) != 0x80) return kInvalid;
        cp = cp << 6 | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    return {cp, need + 1, true};
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough room for the whole result.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = read_utf8_char(text, i);
        if (!c.valid) return std::nullopt;
        out.push_back(c.cp);
        i += c.length;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, static_cast<std::uint32_t>(cp));
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string sanitize_display_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::vector<std::size_t> starts;  // byte offset of each output character, for trimming
    std::vector<char32_t> chars;
    std::size_t count = 0;
    // Starting as if after a blank drops leading blanks without a separate case.
    bool after_space = true;
    for (std::size_t i = 0; i < text.size();) {
        if (count >= max_chars) break;
        const Utf8Char sc = read_utf8_char(text, i);
        i += sc.length;
        if (folding(sc.cp)) {
            if (after_space) continue;
            starts.push_back(out.size());
            chars.push_back(0x20);
            out += ' ';
            after_space = true;
            ++count;
        } else if (removed(sc.cp)) {
            // Leaves after_space alone, so blanks on both sides of a zero-width character still
            // fold into one.
            continue;
        } else {
            starts.push_back(out.size());
            chars.push_back(sc.cp);
            append_utf8(out, sc.cp);
            after_space = false;
            ++count;
        }
    }
    // Folding leaves at most one plain blank at the end, but kinds such as U+00A0 pass through as
    // ordinary characters and can pile up. The recorded offsets let each be dropped whole. This
    // follows the cut, so the result can be shorter than max_chars.
    while (!chars.empty() && is_white_space(chars.back())) {
        out.resize(starts.back());
        chars.pop_back();
        starts.pop_back();
    }
    return out;
}

std::optional<std::string> sanitize_peer_name(std::string_view text) {
    auto s = sanitize_display_text(text, kPeerNameMaxChars);
    if (s.empty()) return std::nullopt;
    return s;
}

std::string sanitize_reason_token(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Only ASCII is kept, so bytes equal characters, and dropped input does not use up the
        // limit: "Time-Out_1" gives "imeut_".
        if (out.size() >= 32) break;
        if ((c >= 'a' && c <= 'z') || c == '_') out += c;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char sc = read_utf8_char(text, begin);
        if (!is_white_space(sc.cp)) break;
        begin += sc.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const Utf8Char sc = read_utf8_char(text, start);
        // Stepping back can also pass stray continuation bytes. For a blank followed by a lone
        // 0x80, the blank is one byte long but the step covers two, so trimming stops and the
        // stray byte is kept.
        if (sc.length != end - start || !is_white_space(sc.cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string sanitize_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Tested only while input remains, so a text of exactly `limit` characters gets no
        // ellipsis. The ellipsis comes on top of the limit: "abcdef" with limit 3 gives "abc…".
        if (count >= limit) {
            out += "\u2026";
            break;
        }
        const Utf8Char sc = read_utf8_char(text, i);
        i += sc.length;
        append_utf8(out, is_control(sc.cp) ? U' ' : sc.cp);
        ++count;
    }
    return std::string(trim_white_space(out));
}

std::string clean_single_line(std::string_view text, std::size_t limit) {
    std::string folded;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = read_utf8_char(text, i);
        i += c.length;
        const char32_t cp = is_control(c.cp) ? U' ' : c.cp;
        if (is_white_space(cp)) {
            // The blank is only noted here and written when another character follows, so none
            // appears at the end; the empty check keeps one from the start.
            pending_space = !folded.empty();
            continue;
        }
        if (pending_space) folded += ' ';
        pending_space = false;
        append_utf8(folded, cp);
    }
    return std::string(cut_to_chars(folded, limit));
}

std::string blank_controls_cut(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    // Every read gives exactly one output character, with no folding or trimming: "a\r\nb" with
    // limit 3 gives "a" and two blanks.
    for (std::size_t i = 0; i < text.size() && count < limit; ++count) {
        const Utf8Char c = read_utf8_char(text, i);
        i += c.length;
        append_utf8(out, is_control(c.cp) ? U' ' : c.cp);
    }
    return out;
}

std::string_view cut_to_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    // Only measures, so invalid bytes stay in the result as they are and are not replaced by
    // U+FFFD.
    for (std::size_t count = 0; i < text.size() && count < limit; ++count) i += read_utf8_char(text, i).length;
    return text.substr(0, i);
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += read_utf8_char(text, i).length;
    return count;
}

}  // namespace ryn::wire
