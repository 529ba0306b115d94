/*
 * Table checks for the texts shown to people: durations, byte sizes, and the cleaning, cutting and
 * trimming of Unicode strings. Limits count characters, not bytes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/text/display_texts.hpp"
#include "app/text/unicode_text.hpp"

namespace {

using namespace ryn::app;

TEST(DisplayTexts, Durations) {
    // From one hour up the seconds are dropped: 25 * 3600 + 61 is 25 hours, 1 minute and 1 second,
    // shown as "25 sa 1 dk". Hours are not folded into days.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 sn"}, {59, "59 sn"}, {60, "1 dk 0 sn"}, {3599, "59 dk 59 sn"}, {3600, "1 sa 0 dk"},
        {25 * 3600 + 61, "25 sa 1 dk"}};
    for (auto [t, text] : cases) EXPECT_EQ(format_duration(t), text) << t;
}

// One table for both size formatters, this one and the page's (frontend/tests/files/listing.test.ts):
// a size reads alike in the records, written here, and in the page's transfer list.
TEST(DisplayTexts, ByteSizesMatchThePage) {
    std::ifstream in(RYN_BYTE_SIZES_TABLE);
    ASSERT_TRUE(in) << RYN_BYTE_SIZES_TABLE;
    const auto table = nlohmann::json::parse(in);
    // An empty or nearly empty table would let the loop below pass without checking much.
    ASSERT_GT(table.size(), 10u);
    for (const auto& row : table) EXPECT_EQ(format_byte_size(row[0].get<std::uint64_t>()), row[1].get<std::string>()) << row;
}

TEST(UnicodeText, SanitizeTable) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // The ellipsis marks a cut and comes on top of the limit: 41 letters at limit 40 give 40 plus
    // "…". Leading spaces use up the limit before they are trimmed, so "  ab" at 3 keeps "  a" and
    // becomes "a…".
    const std::vector<Case> cases = {
        {std::string(41, 'a'), 40, std::string(40, 'a') + "…"},
        {std::string(40, 'a'), 40, std::string(40, 'a')},
        {"   ", 300, ""},
        {"a\nb\tc\n", 64, "a b c"},
        {"x", 0, "…"},
        {"", 0, ""},
        {"  ab", 3, "a…"},
        {"\xE2\x80\x8B" "z", 10, "\xE2\x80\x8B" "z"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.in, c.limit), c.out) << c.in;
}

TEST(UnicodeText, CleanSingleLineAndTrim) {
    EXPECT_EQ(clean_single_line("  Windows\t\t10 \n Pro  ", 100), "Windows 10 Pro");
    EXPECT_EQ(clean_single_line("abcdef", 3), "abc");
    EXPECT_EQ(trim_unicode("\xC2\xA0 a b \xE3\x80\x80"), "a b");
    // Each of these letters takes two bytes in UTF-8, so a byte count would give 4.
    EXPECT_EQ(count_chars("şİ"), 2u);
}

}  // namespace
