#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "text/display_texts.hpp"

namespace {

using namespace ryn::text;

TEST(DisplayTexts, Durations) {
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
    ASSERT_GT(table.size(), 10u);
    for (const auto& row : table) EXPECT_EQ(format_byte_size(row[0].get<std::uint64_t>()), row[1].get<std::string>()) << row;
}

}  // namespace
