/*
 * Tests the path from user input to stored settings, and the view shown back to the user.
 * validate_and_save_settings checks a SettingsInput and an optional PIN against facts about the
 * computer, cleans the values and saves them through the store; the result holds the previous and
 * the current settings. A refused input or a failed write must leave the store unchanged. The
 * texts for the rendezvous server depend on whether the build has one of its own, so those tests
 * work out their expectation at run time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "testing/fake_key_store.hpp"
#include "app/settings/settings_files.hpp"
#include "app/settings/settings_validation.hpp"
#include "app/settings/settings_view.hpp"
#include "rendezvous/config.hpp"
#include "platform/protect/protect.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::settings;
using ryn::base::SecretBytes;
namespace fs = std::filesystem;

const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');

// A store with default settings over an empty folder, plus fixed facts, so that the results do not
// depend on the computer running the tests.
struct StoreWithFacts {
    ryn::testing::TempDir dir;
    std::shared_ptr<ryn::platform::protect::SecretboxProtector> protector =
        std::make_shared<ryn::platform::protect::SecretboxProtector>(std::vector<std::shared_ptr<ryn::platform::protect::MasterKeyStore>>{
            std::make_shared<ryn::testing::FakeKeyStore>()});
    SettingsStore store{default_settings(), dir.path(), protector, false};
    // Two monitors, so indexes 0 and 1 are valid, and one local address, 192.168.1.20.
    SystemFacts facts{2, {{192, 168, 1, 20}}};
    ShareDirContext share{dir.path() / "veri", dir.path() / "ev", {}};
};

// Passes the raw UTF-8 bytes on, so a Turkish letter reaches the check as two bytes above 0x7f.
SecretBytes pin_of(const std::string& text) {
    return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One row of the validation table. Input left untouched by the row stays unset, so a single value
// is usually under test.
struct InputCase {
    const char* name;
    std::function<void(SettingsInput&)> input;
    // No value means that the PIN is not part of the save, which differs from an empty PIN.
    std::optional<std::string> pin;
    std::string kind;        // empty: accepted
    // Compared as a prefix, so a row can give just the part of the message that matters.
    std::string message_start;
};

// For each row either the save succeeds and the main file exists, or kind and message match and
// neither store nor disk has changed.
TEST(SettingsValidation, ChecksInOrder) {
    const std::vector<InputCase> cases = {
        {"code with a letter among six", [](SettingsInput&) {}, "12345a", "invalid_pin", "Erişim kodu 6 rakam"},
        {"seven characters", [](SettingsInput&) {}, "1234567", "invalid_pin", "Erişim kodu 6 rakam"},
        {"65 characters", [](SettingsInput&) {}, std::string(65, 'a'), "invalid_pin", "Erişim kodu"},
        {"space", [](SettingsInput&) {}, "abcd efgh", "invalid_pin", "Erişim kodu"},
        {"Turkish letter", [](SettingsInput&) {}, "abcdefgş", "invalid_pin", "Erişim kodu"},
        {"port 0", [](SettingsInput& i) { i.port = 0; }, std::nullopt, "invalid_port",
         "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı."},
        {"port 65536", [](SettingsInput& i) { i.port = 65536; }, std::nullopt, "invalid_port", "Bağlantı"},
        {"port -1", [](SettingsInput& i) { i.port = -1; }, std::nullopt, "invalid_port", "Bağlantı"},
        {"control-only host name", [](SettingsInput& i) { i.host_name = "\x01\x02"; }, std::nullopt, "invalid",
         "Bilgisayar adı geçerli değil."},
        {"control-only viewer name", [](SettingsInput& i) { i.viewer_name = "\xE2\x80\x8B"; }, std::nullopt, "invalid",
         "Görünen adınız geçerli değil."},
        {"monitor -1", [](SettingsInput& i) { i.monitor_index = -1; }, std::nullopt, "invalid_monitor",
         "Seçilen ekran bu bilgisayarda yok."},
        {"monitor 2 of 2", [](SettingsInput& i) { i.monitor_index = 2; }, std::nullopt, "invalid_monitor",
         "Seçilen ekran bu bilgisayarda yok. Listeden"},
        {"relative share", [](SettingsInput& i) { i.share_dir = "Paylasim"; }, std::nullopt, "invalid",
         "Paylaşım klasörü için tam bir klasör yolu seçin"},
        {"three octets", [](SettingsInput& i) { i.bind_addr = "10.0.0"; }, std::nullopt, "invalid",
         "Paylaşım adresi geçerli bir IPv4 adresi olmalı"},
        {"multicast", [](SettingsInput& i) { i.bind_addr = "239.1.2.3"; }, std::nullopt, "invalid",
         "Bu adres paylaşım için kullanılamaz."},
        {"broadcast", [](SettingsInput& i) { i.bind_addr = "255.255.255.255"; }, std::nullopt, "invalid",
         "Bu adres paylaşım için kullanılamaz."},
        {"another computer", [](SettingsInput& i) { i.bind_addr = "10.9.9.9"; }, std::nullopt, "invalid_bind",
         "Seçilen paylaşım adresi şu anda bu bilgisayarda yok."},
        {"257 rules", [](SettingsInput& i) { i.allowed_devices = std::vector<DeviceRuleText>(257, DeviceRuleText{kFpA, {}}); },
         std::nullopt, "invalid", "Listede çok fazla cihaz var."},
        {"bad fingerprint", [](SettingsInput& i) { i.blocked_devices = std::vector<DeviceRuleText>{{"abc", {}}}; },
         std::nullopt, "invalid", "Listedeki cihazlardan birinin kimlik bilgisi geçersiz."},
        {"server unparsable", [](SettingsInput& i) { i.rendezvous_server = "a:b:c:99999"; }, std::nullopt,
         "invalid_server", "Sunucu adresi anlaşılamadı. "},
        {"server fingerprint short", [](SettingsInput& i) { i.rendezvous_fingerprint = "abc"; }, std::nullopt,
         "invalid_server", "Sunucu parmak izi 64 karakter olmalı"},
        {"only allowed device is blocked",
         [](SettingsInput& i) {
             // A device on both lists counts as blocked. That empties the allow list while the
             // switch is on, and the input is refused.
             i.allowlist_enabled = true;
             i.allowed_devices = std::vector<DeviceRuleText>{{kFpA, {}}};
             i.blocked_devices = std::vector<DeviceRuleText>{{kFpA, {}}};
         },
         std::nullopt, "invalid_allowlist", "\"Yalnızca izin verilen cihazlar\""},
        {"accepted", [](SettingsInput& i) {
             // Upper edge of the port range; 65536 is refused above.
             i.port = 65535;
             // Too long is not an error: the name is cut, as the next test shows.
             i.host_name = std::string(100, 'h');
             i.viewer_name = "   ";
             // Accepted although it is not among the local addresses, as is the loopback address
             // in the next row. The spaces around it do no harm.
             i.bind_addr = " 0.0.0.0 ";
             // Indexes start at 0, so 1 is the last of two monitors.
             i.monitor_index = 1;
         },
         "123456", "", ""},
        {"loopback bind", [](SettingsInput& i) { i.bind_addr = "127.0.0.2"; }, "abcdEFGH", "", ""},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        StoreWithFacts f;
        // A full copy, compared after a refusal to show that no field was changed on the way.
        const Settings before = f.store.copy();
        SettingsInput in;
        c.input(in);
        std::optional<SecretBytes> pin;
        if (c.pin) pin = pin_of(*c.pin);
        // A null pointer stands for "leave the PIN alone"; the optional owns the bytes during the
        // call.
        auto r = validate_and_save_settings(f.store, in, pin ? &*pin : nullptr, f.facts, f.share);
        if (c.kind.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(fs::exists(f.dir.path() / kSettingsFile));
            EXPECT_EQ(r->pin_changed, c.pin.has_value());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, c.kind);
            // rfind from position 0 can match just at the start, so this is a prefix test.
            EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
            EXPECT_EQ(f.store.copy(), before);
            // The folder began empty, so a main file here would mean that the save ran before the
            // checks were done.
            EXPECT_FALSE(fs::exists(f.dir.path() / kSettingsFile));
        }
    }
}

// Values that are accepted but changed on the way in, followed by removal of the PIN on the same
// store.
TEST(SettingsValidation, CleaningAndDefaults) {
    StoreWithFacts f;
    SettingsInput in;
    in.host_name = std::string(100, 'h');
    in.viewer_name = "   ";
    // The first two entries are the same key in different case. The first one wins, and its label
    // of spaces becomes none, so "iki" is lost with the duplicate.
    in.allowed_devices = std::vector<DeviceRuleText>{{std::string(64, 'A'), "  "}, {kFpA, "iki"}, {kFpB, {}}};
    // Also on the allow list above; the block takes precedence.
    in.blocked_devices = std::vector<DeviceRuleText>{{kFpB, {}}};
    in.rendezvous_server = "rv.t-vano.invalid";
    in.rendezvous_fingerprint = std::string(64, '0');
    auto r = validate_and_save_settings(f.store, in, nullptr, f.facts, f.share);
    ASSERT_TRUE(r) << r.error().message;
    const Settings& s = r->current;
    // Cut from 100 characters to 64.
    EXPECT_EQ(s.host_name, std::string(64, 'h'));
    // A viewer name of spaces keeps the earlier name instead of giving an error.
    EXPECT_EQ(s.viewer_name, r->previous.viewer_name);
    ASSERT_EQ(s.allowed_devices.size(), 1u);  // duplicates folded, the blocked one removed
    EXPECT_EQ(s.allowed_devices[0], (DeviceRule{*ryn::identity::parse_fingerprint_hex(kFpA), std::nullopt}));
    // The server gets its port; it and the key are the user's own unless they are the ones this
    // build came with, which are never stored.
    const bool built_in = ryn::rendezvous::default_rendezvous_server() == "rv.t-vano.invalid:47625" &&
                          ryn::rendezvous::default_rendezvous_fingerprint() == std::string(64, '0');
    EXPECT_EQ(s.rendezvous_server, built_in ? std::nullopt : std::optional<std::string>("rv.t-vano.invalid:47625"));
    EXPECT_EQ(s.rendezvous_fingerprint, built_in ? std::nullopt : std::optional<std::string>(std::string(64, '0')));
    EXPECT_FALSE(r->pin_changed);

    // An empty code removes it.
    SecretBytes empty;
    // All other fields are unset, so the PIN is the single thing this save changes.
    auto removed = validate_and_save_settings(f.store, {}, &empty, f.facts, f.share);
    ASSERT_TRUE(removed);
    // An empty PIN counts as a change, while the null pointer in the first save did not.
    EXPECT_TRUE(removed->pin_changed);
    EXPECT_EQ(settings_change_detail(removed->previous, removed->current, true),
              std::optional<std::string>("erişim kodu kaldırıldı"));
}

// Leaving the server fields empty only helps in a build that came with a server; a build without
// one must not send the user to a server that does not exist.
TEST(SettingsValidation, ServerMessagesMatchWhetherTheBuildHasItsOwnServer) {
    // Read from the build itself, so the test holds for builds with and without a server.
    const bool builtin = !ryn::rendezvous::default_rendezvous_server().empty();
    const std::vector<std::function<void(SettingsInput&)>> inputs = {
        [](SettingsInput& i) { i.rendezvous_server = "a:b:c:99999"; },
        [](SettingsInput& i) { i.rendezvous_fingerprint = "abc"; },
    };
    for (const auto& fill : inputs) {
        // A new store for each input, so the view below shows settings without a server of the
        // user's own.
        StoreWithFacts f;
        SettingsInput in;
        fill(in);
        auto r = validate_and_save_settings(f.store, in, nullptr, f.facts, f.share);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, "invalid_server");
        const std::string& m = r.error().message;
        // Comparing with builtin checks both directions: the hint must be there in one kind of
        // build and absent in the other. The next check is its mirror image.
        EXPECT_EQ(m.find("uygulamayla gelen") != std::string::npos, builtin) << m;
        EXPECT_EQ(m.find("Bu sürümle gelen bir bağlantı sunucusu yok") != std::string::npos, !builtin) << m;
        // The search result is compared with false, so this passes when the expected flag is found
        // in the JSON.
        EXPECT_EQ(write_settings_view_json(make_settings_view(f.store.copy(), std::nullopt))
                      .find(builtin ? "\"rendezvous_builtin\":true" : "\"rendezvous_builtin\":false") == std::string::npos,
                  false);
    }
}

TEST(SettingsValidation, FailedSaveKeepsThePreviousRecord) {
    StoreWithFacts f;
    // A folder with a file in it takes the main file's name, so the input passes validation and
    // the write fails.
    fs::create_directory(f.dir.path() / kSettingsFile);
    std::ofstream(f.dir.path() / kSettingsFile / "x") << "x";
    const Settings before = f.store.copy();
    SettingsInput in;
    in.port = 1234;
    auto r = validate_and_save_settings(f.store, in, nullptr, f.facts, f.share);
    ASSERT_FALSE(r);
    // A kind of its own tells a disk failure from a refused value.
    EXPECT_EQ(r.error().kind, "settings_save");
    // The new port must not reach memory when it did not reach the disk.
    EXPECT_EQ(f.store.copy(), before);

    auto port = save_port_setting(f.store, before.port);  // unchanged: nothing written, success
    EXPECT_TRUE(port);
    // A different port needs a write, which still fails; the call above succeeded because it had
    // nothing to write.
    EXPECT_FALSE(save_port_setting(f.store, 999));
    EXPECT_EQ(f.store.copy().port, before.port);
}

// Pins the view's field names, order and null handling as text, since the reader of this JSON
// depends on them.
TEST(SettingsView, Json) {
    Settings s = default_settings();
    s.host_name = "PC";
    s.viewer_name = "Ali";
    // A PIN that cannot be opened still counts as set: the view reports both pin_enabled and
    // pin_unreadable as true.
    s.pin = PinUnreadable{"ab"};
    s.blocked_devices = {{*ryn::identity::parse_fingerprint_hex(kFpA), "ofis"}};
    const std::string json = write_settings_view_json(make_settings_view(s, std::nullopt));
    // Matching from position 0 fixes the order of the leading fields as well as their values.
    EXPECT_EQ(json.rfind("{\"port\":47624,\"host_name\":\"PC\",\"viewer_name\":\"Ali\",\"pin_enabled\":true,"
                         "\"pin_unreadable\":true,\"monitor_index\":0,\"quality\":\"balanced\",",
                         0),
              0u)
        << json;
    // Without a downloads folder there is no default share folder to offer, so both are null.
    EXPECT_NE(json.find("\"share_dir\":null,\"share_dir_default\":null,\"bind_addr\":null"), std::string::npos);
    EXPECT_NE(json.find("\"allowed_devices\":[]"), std::string::npos);
    // The full key goes out in lower case; the display form shows 32 of its 64 digits in upper
    // case, in four groups of eight.
    EXPECT_NE(json.find("{\"fingerprint_hex\":\"" + kFpA +
                        "\",\"fingerprint_display\":\"AAAAAAAA AAAAAAAA AAAAAAAA AAAAAAAA\",\"device_id\":\""),
              std::string::npos);
    // Nothing set: the view shows the server this build came with, configured only when it has one.
    const std::string server(ryn::rendezvous::default_rendezvous_server());
    const std::string key(ryn::rendezvous::default_rendezvous_fingerprint());
    // Both texts are empty in a build without a server, and the flags then turn false.
    EXPECT_NE(json.find("\"rendezvous_server\":\"" + server + "\",\"rendezvous_fingerprint\":\"" + key +
                        "\",\"rendezvous_custom\":false,\"internet_configured\":" + (server.empty() ? "false" : "true") +
                        ",\"rendezvous_builtin\":" + (server.empty() ? "false" : "true") + ",\"needs_review\":false}"),
              std::string::npos)
        << json;
    // The stored form of the PIN must not leave through the view.
    EXPECT_EQ(json.find("pin_protected"), std::string::npos);
    auto with_downloads = make_settings_view(s, fs::path("/home/a/İndirilenler"));
    // The default is a subfolder of the downloads folder, with the non-ASCII letters intact.
    EXPECT_EQ(with_downloads.share_dir_default, std::optional<std::string>("/home/a/İndirilenler/Molvenia Paylaşım"));
}

}  // namespace
