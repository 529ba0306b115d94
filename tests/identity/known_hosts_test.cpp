/*
 * Checks how known-host records become display rows and JSON, and how stored text rows are turned
 * into typed records. The expected values pin the exact output: field order, quote escaping, null
 * for a missing name, and which stored rows survive in which order.
 */
#include <gtest/gtest.h>

#include "identity/known_hosts.hpp"
#include "base/gcc_false_alarm.hpp"

using namespace ryn::identity;

namespace {
const std::string kHexA = "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925";
const std::string kHexB = std::string(64, 'b');

std::string upper(std::string s) {
    // std::toupper is undefined for negative char values, hence the cast to unsigned char.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

TEST(KnownHostView, RowsAndJson) {
    std::vector<KnownHost> hosts{
        {*parse_fingerprint_hex(kHexA), "192.0.2.1:47624", std::string("Ofis \"PC\"")},
        {*parse_fingerprint_hex(kHexB), "", std::nullopt},
    };
    auto views = known_host_views(hosts);
    ASSERT_EQ(views.size(), 2u);
    // The first four bytes, 66687aad, are 1718123181; modulo 900000000 plus 100000000, that equals
    // 918123181.
    EXPECT_EQ(views[0].device_id, std::optional<std::string>("918123181"));
    EXPECT_EQ(views[0].fingerprint_hex, kHexA);
    // The display form shows the first 32 of the 64 hex digits, upper-cased, in groups of eight.
    EXPECT_EQ(views[0].fingerprint_display, "66687AAD F862BD77 6C8FC18B 8E9F8E20");
    EXPECT_EQ(views[1].fingerprint_display, "BBBBBBBB BBBBBBBB BBBBBBBB BBBBBBBB");
    EXPECT_EQ(write_known_host_views_json(views),
              "[{\"device_id\":\"918123181\",\"fingerprint_hex\":\"" + kHexA +
                  "\",\"fingerprint_display\":\"66687AAD F862BD77 6C8FC18B 8E9F8E20\",\"last_addr\":\"192.0.2.1:47624\","
                  "\"host_name\":\"Ofis \\\"PC\\\"\"},"
                  "{\"device_id\":\"" + *views[1].device_id + "\",\"fingerprint_hex\":\"" + kHexB +
                  "\",\"fingerprint_display\":\"BBBBBBBB BBBBBBBB BBBBBBBB BBBBBBBB\",\"last_addr\":\"\",\"host_name\":null}]");
    EXPECT_EQ(write_known_host_views_json({}), "[]");
}

TEST(KnownHostList, CleanedAsTheSettingsLoaderKeepsIt) {
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    std::vector<KnownHostText> stored{
        {" " + upper(kHexA) + "\t", "first", std::nullopt},
        {"short", "dropped", std::nullopt},
        {kHexB, "b", std::string("B")},
        {kHexA, "duplicate", std::nullopt},
        {kHexB + "0", "too long", std::nullopt},
    };
    RYN_GCC_FALSE_ALARM_END
    auto clean = clean_known_hosts(stored);
    // Five rows leave two. The first is trimmed and lower-cased, which makes the fourth its
    // duplicate, and the earlier row wins. The second and fifth have 5 and 65 characters instead
    // of 64.
    ASSERT_EQ(clean.size(), 2u);
    EXPECT_EQ(clean[0], (KnownHost{*parse_fingerprint_hex(kHexA), "first", std::nullopt}));
    EXPECT_EQ(clean[1], (KnownHost{*parse_fingerprint_hex(kHexB), "b", std::string("B")}));
}
