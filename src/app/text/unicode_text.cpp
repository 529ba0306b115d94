/*
 * Cleans and measures UTF-8 text by characters instead of bytes. The functions that take text walk
 * it forward through one decoder, which turns bad bytes into U+FFFD, and the cleaners write the
 * characters back through one encoder. Their output is therefore valid UTF-8 even when the input
 * is not.
 */
#include "app/text/unicode_text.hpp"

namespace ryn::app {

namespace {

// Needs i < s.size(). It moves i forward by at least one byte whatever it finds, which is what
// ends the callers' loops.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // C0 and C1 are left out: they could only start an overlong form of an ASCII character.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 >= 0) {
            i += 2;
            return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
            // Refuses overlong forms and surrogates: ED A0 80 decodes to 0xD800, so it is read as
            // three U+FFFD, one for each byte.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                i += 3;
                return cp;
            }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                i += 4;
                return cp;
            }
        }
    }
    // Skips only the bad byte, so a valid character right after a broken sequence is still read.
    ++i;
    return 0xFFFD;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t i = start;
        if (!is_unicode_space(next_scalar(text, i))) break;
        start = i;
    }
    // The end moves only past a character that is not a space, so inner spaces stay and a text of
    // spaces gives an empty view. The view points into the caller's bytes.
    std::size_t end = start;
    std::size_t i = start;
    while (i < text.size()) {
        char32_t cp = next_scalar(text, i);
        if (!is_unicode_space(cp)) end = i;
    }
    return text.substr(start, end - start);
}

std::string sanitize_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Tested before the next read, so the mark appears only when something is left: with limit
        // 3, "abc" stays and "abcd" becomes "abc…", one character over the limit.
        if (count == limit) {
            out += "\xE2\x80\xA6";  // …
            break;
        }
        char32_t cp = next_scalar(text, i);
        append_utf8(out, is_control(cp) ? U' ' : cp);
        ++count;
    }
    return std::string(trim_unicode(out));
}

std::string clean_single_line(std::string_view text, std::size_t limit) {
    std::string folded;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_scalar(text, i);
        if (is_control(cp)) cp = U' ';
        if (is_unicode_space(cp)) {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing ones vanish: "  a \t b " becomes "a b".
            pending_space = !folded.empty();
            continue;
        }
        if (pending_space) folded += ' ';
        pending_space = false;
        append_utf8(folded, cp);
    }
    std::string out;
    std::size_t count = 0;
    // The cut comes after folding, so dropped spaces don't use up the limit, and it copies whole
    // characters.
    for (std::size_t i = 0; i < folded.size() && count < limit; ++count) {
        std::size_t start = i;
        next_scalar(folded, i);
        out.append(folded, start, i - start);
    }
    return out;
}

std::string blank_controls_cut(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size() && count < limit; ++count) {
        char32_t cp = next_scalar(text, i);
        append_utf8(out, is_control(cp) ? U' ' : cp);
    }
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) next_scalar(text, i);
    return count;
}

}  // namespace ryn::app
