/*
 * Checks how a settings payload, already parsed as JSON, becomes either a SettingsInput or one
 * exact error text. The accepted cases show that the reader judges shape and type and leaves
 * absent fields unset; the refused ones fix the wording and which fault wins when a payload has
 * several.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/settings/settings_input_reader.hpp"

namespace {

using namespace ryn::app::settings;

// The payload must be valid JSON, since parse throws on anything else instead of giving an error
// result. It also sorts object keys, which decides the order in which faults are met.
ryn::base::Result<SettingsInput, std::string> read_text(const char* payload) {
    return read_settings_input(nlohmann::json::parse(payload));
}

TEST(SettingsInputReader, AcceptedForms) {
    auto in = read_text(
        R"({"port":-1,"host_name":null,"quality":"low","yeni":[1,{"a":2}],"monitor_index":9223372036854775807,
            "allowed_devices":[["aa","ofis"],{"fingerprint_hex":"bb","label":null,"x":1},["cc",null]],"bind_addr":" "})");
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->port, std::optional<std::int64_t>(-1));  // ranges are the validation's business
    // An explicit null counts as a field left out.
    EXPECT_FALSE(in->host_name);
    EXPECT_EQ(in->quality, std::optional<VideoQuality>(VideoQuality::Low));
    EXPECT_EQ(in->monitor_index, std::optional<std::int64_t>(INT64_MAX));
    ASSERT_TRUE(in->allowed_devices);
    // A device may be a pair of fingerprint and label or an object with those keys; a null label
    // ends up unset in both forms.
    EXPECT_EQ(*in->allowed_devices,
              (std::vector<DeviceRuleText>{{"aa", "ofis"}, {"bb", std::nullopt}, {"cc", std::nullopt}}));
    EXPECT_FALSE(in->blocked_devices);
    EXPECT_EQ(in->bind_addr, std::optional<std::string>(" "));
    auto empty = read_text("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->port || empty->quality || empty->allowed_devices);
}

// The payload as the settings command holds it: already read from the command's arguments (where
// a key given twice or a text that is not JSON was refused).
TEST(SettingsInputReader, RefusedPayloadsAndTheirTexts) {
    struct Case {
        const char* payload;
        const char* error;
    };
    // 9223372036854775808 is one past the signed 64-bit maximum but still parses as an unsigned
    // integer, hence "too large". 18446744073709551616 exceeds unsigned too, becomes a
    // floating-point value and gets the same text as 1.0. Number faults are found before fields
    // are checked: the 0.5 under an unknown key wins over the wrongly typed port, although "port"
    // sorts first.
    const Case cases[] = {
        {R"({"port":1.0})", "tam sayı bekleniyordu"},
        {R"({"port":1e3})", "tam sayı bekleniyordu"},
        {R"({"port":-1e30})", "tam sayı bekleniyordu"},
        {R"({"port":9223372036854775808})", "sayı çok büyük"},
        {R"({"port":18446744073709551616})", "tam sayı bekleniyordu"},
        {R"({"yeni":[{"z":0.5}],"port":"1"})", "tam sayı bekleniyordu"},
        // Number faults in the payload's key order, whatever the order in the command's text.
        {R"({"port":1.5,"monitor_index":9223372036854775808})", "sayı çok büyük"},
        {R"({"port":9223372036854775808,"a":[2.5]})", "tam sayı bekleniyordu"},
        {R"({"port":"1"})", "\"port\" tam sayı olmalı"},
        {R"({"host_name":1})", "\"host_name\" metin olmalı"},
        {R"({"file_sharing":1})", "\"file_sharing\" doğru/yanlış olmalı"},
        {R"({"quality":"High"})", "\"quality\" bilinmeyen değer: High"},
        {R"({"allowed_devices":{}})", "\"allowed_devices\" liste olmalı"},
        {R"({"allowed_devices":[["aa"]]})", "cihaz kaydı geçersiz"},
        {R"({"blocked_devices":[7]})", "cihaz kaydı geçersiz"},
        {R"({"allowed_devices":[{"label":"x"}]})", "cihaz kaydında \"fingerprint_hex\" yok"},
        {R"({"allowed_devices":[{"fingerprint_hex":"aa","label":3}]})", "cihaz kaydında \"label\" metin olmalı"},
        {R"([])", "ayarlar bir nesne olmalı"},
    };
    for (const auto& c : cases) {
        const auto in = read_text(c.payload);
        ASSERT_FALSE(in) << c.payload;
        EXPECT_EQ(in.error(), c.error) << c.payload;
    }
}

}  // namespace
