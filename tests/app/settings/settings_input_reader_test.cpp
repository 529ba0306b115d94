#include <gtest/gtest.h>

#include "app/settings/settings_input_reader.hpp"

namespace {

using namespace ryn::app::settings;

TEST(SettingsInputReader, AcceptedForms) {
    auto in = parse_settings_input_json(
        R"({"port":-1,"host_name":null,"quality":"low","yeni":[1,{"a":2}],"monitor_index":9223372036854775807,
            "allowed_devices":[["aa","ofis"],{"fingerprint_hex":"bb","label":null,"x":1},["cc",null]],"bind_addr":" "})");
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->port, std::optional<std::int64_t>(-1));  // ranges are the validation's business
    EXPECT_FALSE(in->host_name);
    EXPECT_EQ(in->quality, std::optional<VideoQuality>(VideoQuality::Low));
    EXPECT_EQ(in->monitor_index, std::optional<std::int64_t>(INT64_MAX));
    ASSERT_TRUE(in->allowed_devices);
    EXPECT_EQ(*in->allowed_devices,
              (std::vector<DeviceRule>{{"aa", "ofis"}, {"bb", std::nullopt}, {"cc", std::nullopt}}));
    EXPECT_FALSE(in->blocked_devices);
    EXPECT_EQ(in->bind_addr, std::optional<std::string>(" "));
    auto empty = parse_settings_input_json("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->port || empty->quality || empty->allowed_devices);
}

TEST(SettingsInputReader, Refused) {
    for (const char* text : {
             R"({"port":1,"port":2})",
             R"({"port":1.0})",
             R"({"port":1e3})",
             R"({"port":9223372036854775808})",
             R"({"port":"1"})",
             R"({"quality":"High"})",
             R"({"file_sharing":1})",
             R"({"allowed_devices":{}})",
             R"({"allowed_devices":[["aa"]]})",
             R"({"allowed_devices":[{"label":"x"}]})",
             R"({"allowed_devices":[{"fingerprint_hex":"a","fingerprint_hex":"b"}]})",
             R"([])",
             R"({} {})",
         }) {
        EXPECT_FALSE(parse_settings_input_json(text)) << text;
    }
}

}  // namespace
