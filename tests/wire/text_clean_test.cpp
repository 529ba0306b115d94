#include "wire/text_clean.hpp"

#include <gtest/gtest.h>

namespace ryn::protocol {
namespace {

struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
};

TEST(TextClean, DisplayText) {
    const Case cases[] = {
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
    EXPECT_FALSE(sanitize_peer_name(" \t\xE2\x80\x8B"));
    EXPECT_EQ(sanitize_peer_name(std::string(100, 'x'))->size(), 64u);
}

TEST(TextClean, ReasonToken) {
    EXPECT_EQ(sanitize_reason_token("Elevated_Window-2"), "levated_indow");
    EXPECT_EQ(sanitize_reason_token(std::string(40, 'q')), std::string(32, 'q'));
    EXPECT_EQ(sanitize_reason_token("g\xC3\xB6r \xC3\xBC"), "gr");
    EXPECT_EQ(sanitize_reason_token(""), "");
}

}  // namespace
}  // namespace ryn::protocol
