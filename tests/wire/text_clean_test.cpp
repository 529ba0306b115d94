/*
 * Checks the text cleaners and the UTF-8 functions on short hand-written strings. The cleaners
 * differ in what they do with controls, invisible characters and overlong input, and the tables
 * set those differences down side by side. Limits count characters, not bytes. The later tests
 * cover the strict UTF-8 reading and the set of white space characters.
 */
#include "wire/text_clean.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ryn::wire {
namespace {

struct CleanCase {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
};

TEST(TextClean, DisplayText) {
    // Tab, CR and LF fold into one blank, while vertical tab, form feed and C1 controls vanish
    // without leaving one. The cut comes before the last trim: `ab cd` at 3 is `ab` and a blank,
    // which then goes. Some literals are split because a hex escape takes all hex digits after it,
    // so `\x8B` followed directly by `B` would be read as one escape.
    const CleanCase cases[] = {
        {"folding", "  Ali\t\r\n  Veli  ", 64, "Ali Veli"},
        {"only junk", " \t\x01\xE2\x80\x8B\xE2\x80\xAE ", 64, ""},
        {"zero width inside", "A\xE2\x80\x8B" "B", 64, "AB"},
        {"zero width between blanks", "A \xE2\x80\x8B B", 64, "A B"},
        {"vertical tab removed", "A\x0B" "B", 64, "AB"},
        {"form feed and C1 removed", "A\x0C\xC2\x85\xC2\x9F" "B", 64, "AB"},
        {"nbsp at start kept", "\xC2\xA0x", 64, "\xC2\xA0x"},
        {"nbsp at end trimmed", "x\xC2\xA0", 64, "x"},
        {"spaces inside kept", "a\xE3\x80\x80\xE3\x80\x80" "b", 64, "a\xE3\x80\x80\xE3\x80\x80" "b"},
        {"cut counts the blank", "ab cd", 3, "ab"},
        {"max 0", "abc", 0, ""},
        {"cut counts characters", "\xC3\xA7\xC4\x9F\xC3\xBC", 2, "\xC3\xA7\xC4\x9F"},
        {"bidi controls removed", "a\xE2\x80\xAE" "b\xE2\x81\xA6\xE2\x81\xA9" "c\xEF\xBB\xBF", 64, "abc"},
        {"soft hyphen and others", "a\xC2\xAD" "b\xD8\x9C" "c\xE1\xA0\x8E" "d\xE2\x81\xA0" "e", 64, "abcde"},
        {"line separator", "a\xE2\x80\xA8" "b", 64, "ab"},
        {"invalid utf-8", "a\xFF" "b", 64, "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_display_text(c.in, c.max), c.out) << c.name;
    }
}

TEST(TextClean, PeerName) {
    EXPECT_EQ(sanitize_peer_name("  Ay\xC5\x9F" "e  "), "Ay\xC5\x9F" "e");
    // Nothing is left after cleaning, so the result is an empty optional and not an empty string.
    EXPECT_FALSE(sanitize_peer_name(" \t\xE2\x80\x8B"));
    EXPECT_EQ(sanitize_peer_name(std::string(100, 'x'))->size(), 64u);
}

TEST(TextClean, ReasonToken) {
    // Capitals are dropped, not lowered, and so are the hyphen and the digit; lower-case ASCII
    // letters and the underscore stay.
    EXPECT_EQ(sanitize_reason_token("Elevated_Window-2"), "levated_indow");
    EXPECT_EQ(sanitize_reason_token(std::string(40, 'q')), std::string(32, 'q'));
    EXPECT_EQ(sanitize_reason_token("g\xC3\xB6r \xC3\xBC"), "gr");
    EXPECT_EQ(sanitize_reason_token(""), "");
}

TEST(TextClean, SanitizeTextTable) {
    // Hides the outer CleanCase inside this test; the input itself labels a failure here.
    struct CleanCase {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // The ellipsis comes on top of the limit, so 41 letters at 40 give 41 characters. The cut
    // comes before the trim: `  ab` at 3 keeps two blanks and `a`, and then becomes `a…`. Unlike
    // in sanitize_display_text, controls turn into blanks and a zero width space stays.
    const std::vector<CleanCase> cases = {
        {std::string(41, 'a'), 40, std::string(40, 'a') + "…"},
        {std::string(40, 'a'), 40, std::string(40, 'a')},
        {"   ", 300, ""},
        {"a\nb\tc\n", 64, "a b c"},
        {"x", 0, "…"},
        {"", 0, ""},
        {"  ab", 3, "a…"},
        {"\xE2\x80\x8B" "z", 10, "\xE2\x80\x8B" "z"},
        {"a\xC2\x85" "b\x7F", 10, "a b"},
        {"\xC3" "a", 10, "\xEF\xBF\xBD" "a"},
    };
    for (const CleanCase& c : cases) EXPECT_EQ(sanitize_text(c.in, c.limit), c.out) << c.in;
}

TEST(TextClean, CleanSingleLineTrimCutAndCount) {
    EXPECT_EQ(clean_single_line("  Windows\t\t10 \n Pro  ", 100), "Windows 10 Pro");
    EXPECT_EQ(clean_single_line("abcdef", 3), "abc");
    EXPECT_EQ(trim_white_space("\xC2\xA0 a b \xE3\x80\x80"), "a b");
    EXPECT_EQ(count_chars("şİ"), 2u);
    // Controls are replaced one for one and runs are not folded. The input has seven characters,
    // and the first five give `a b c`.
    EXPECT_EQ(blank_controls_cut("a\tb\x01" "c\xC2\x9F" "d", 5), "a b c");
    EXPECT_EQ(blank_controls_cut("çğü", 2), "çğ");
    EXPECT_EQ(cut_to_chars("çğü", 2), "çğ");
    EXPECT_EQ(cut_to_chars("ab", 5), "ab");
    // An invalid byte counts as one character and is kept as it is, not replaced.
    EXPECT_EQ(cut_to_chars("a\xFF\xFF" "b", 3), "a\xFF\xFF");
}

// Every reader of UTF-8 in the program takes a character here, so each kind of bad sequence is
// one replacement character of one byte, and the strict decoding refuses it.
TEST(TextClean, ReadsUtf8StrictlyOneByteAtATimeWhenInvalid) {
    struct CleanCase {
        const char* name;
        std::string in;
        char32_t cp;
        std::size_t length;
    };
    // The invalid rows expect a length of 1 even when more bytes belong to the bad sequence, so a
    // caller goes on at the very next byte. `ED A0 80` would be the surrogate U+D800 and `F4 90 80
    // 80` would be U+110000.
    const CleanCase cases[] = {
        {"ascii", "a", U'a', 1},
        {"two bytes", "\xC3\xA7", U'ç', 2},
        {"three bytes", "\xE2\x82\xAC", U'€', 3},
        {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"lone continuation", "\x80", 0xFFFD, 1},
        {"overlong slash", "\xC0\xAF", 0xFFFD, 1},
        {"overlong three", "\xE0\x80\xAF", 0xFFFD, 1},
        {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1},
        {"lead F5", "\xF5\x80\x80\x80", 0xFFFD, 1},
        {"cut short", "\xE2\x82", 0xFFFD, 1},
        {"bad continuation", "\xC3" "a", 0xFFFD, 1},
        {"byte FF", "\xFF", 0xFFFD, 1},
    };
    for (const CleanCase& c : cases) {
        const Utf8Char read = read_utf8_char(c.in, 0);
        EXPECT_EQ(read.cp, c.cp) << c.name;
        EXPECT_EQ(read.length, c.length) << c.name;
        // In this table 0xFFFD marks invalid input, so a correctly encoded U+FFFD cannot be a row;
        // it is checked after the loop.
        EXPECT_EQ(read.valid, c.cp != 0xFFFD) << c.name;
        EXPECT_EQ(decode_utf8(c.in).has_value(), c.cp != 0xFFFD && c.length == c.in.size()) << c.name;
    }
    EXPECT_EQ(decode_utf8("aç€"), std::u32string(U"aç€"));
    EXPECT_EQ(encode_utf8(U"aç€\U0001F600"), "aç€\xF0\x9F\x98\x80");
    // A genuine U+FFFD in the input must decode, so refusal has to rest on `valid` and not on the
    // code point.
    EXPECT_EQ(decode_utf8("\xEF\xBF\xBD"), std::u32string(U"\uFFFD"));
}

TEST(TextClean, WhiteSpaceIsTheUnicodeProperty) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t cp : spaces) EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    // Neighbours of the ranges above, such as 0x08, 0x0E and 0x200B, and invisible characters that
    // do not count as white space.
    const char32_t others[] = {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, U'a', 0x2060};
    for (char32_t cp : others) EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace ryn::wire
