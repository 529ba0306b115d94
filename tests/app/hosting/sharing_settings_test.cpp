#include "app/hosting/sharing_settings.hpp"

#include <gtest/gtest.h>

namespace ryn::app::hosting {
namespace {

std::string hex(char c) { return std::string(64, c); }
identity::Fingerprint fp(std::uint8_t b) {
    identity::Fingerprint f{};
    f.fill(b);
    return f;
}

TEST(SharingSettings, FingerprintTextsAreReadTwoDigitsPerByteInEitherCase) {
    EXPECT_EQ(fingerprint_from_hex64(hex('a')), fp(0xAA));
    EXPECT_EQ(fingerprint_from_hex64(hex('A')), fp(0xAA));
    std::string mixed = std::string("0F") + std::string(62, '0');
    auto parsed = fingerprint_from_hex64(mixed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0], 0x0F);
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
        EXPECT_FALSE(fingerprint_from_hex64(bad)) << bad;
    }
}

TEST(SharingSettings, DeviceSetsFollowTheBlockAndAllowRules) {
    struct Case {
        const char* name;
        settings::Settings settings;
        identity::FingerprintSet blocked, known;
        std::optional<identity::FingerprintSet> allowed;
    };
    settings::Settings seen_and_blocked;
    seen_and_blocked.seen_viewers = {hex('a'), hex('b'), "kısa"};
    seen_and_blocked.blocked_devices = {{hex('a'), std::nullopt}, {"bozuk", std::nullopt}};
    settings::Settings allowed_off;
    allowed_off.allowed_devices = {{hex('c'), std::string("iş")}};
    settings::Settings allowed_on_malformed;
    allowed_on_malformed.allowlist_enabled = true;
    allowed_on_malformed.allowed_devices = {{"12", std::nullopt}};
    settings::Settings allowed_on;
    allowed_on.allowlist_enabled = true;
    allowed_on.allowed_devices = {{hex('c'), std::nullopt}, {hex('D'), std::nullopt}};
    allowed_on.blocked_devices = {{hex('D'), std::nullopt}};
    // Blocked texts are compared byte for byte: another spelling of the same key is still known.
    settings::Settings other_case;
    other_case.seen_viewers = {hex('E')};
    other_case.blocked_devices = {{hex('e'), std::nullopt}};

    const Case cases[] = {
        {"a seen viewer that is blocked is not known", seen_and_blocked, {fp(0xAA)}, {fp(0xBB)}, std::nullopt},
        {"an allowed device is known while the list is off", allowed_off, {}, {fp(0xCC)}, std::nullopt},
        {"a list switched on with no usable entry admits nobody", allowed_on_malformed, {}, {},
         identity::FingerprintSet{}},
        {"allowed and blocked at once", allowed_on, {fp(0xDD)}, {fp(0xCC)}, identity::FingerprintSet{fp(0xCC), fp(0xDD)}},
        {"spelling of a blocked text", other_case, {fp(0xEE)}, {fp(0xEE)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceSets sets = device_sets_from(c.settings);
        EXPECT_EQ(sets.blocked, c.blocked);
        EXPECT_EQ(sets.known, c.known);
        EXPECT_EQ(sets.allowed, c.allowed);
    }
}

TEST(SharingSettings, TheCopyTakesTheShareFolderFromTheSettingsOrTheDownloads) {
    settings::Settings s;
    s.host_name = "  Masaüstü ";
    s.port = 5000;
    s.quality = settings::VideoQuality::Low;
    s.pin = identity::PinHash{};
    auto copy = sharing_settings_from(s, std::filesystem::path("/home/ayse/İndirilenler"));
    EXPECT_EQ(copy.host_name, "  Masaüstü ");
    EXPECT_EQ(copy.port, 5000);
    EXPECT_TRUE(copy.access_code_hash);
    EXPECT_EQ(copy.share_dir, std::filesystem::path("/home/ayse/İndirilenler/Molvenia Paylaşım"));
    EXPECT_FALSE(copy.share_dir_chosen);
    // Internet connections on without a server of their own: the server this build came with, and
    // "not configured" for a build that came with none.
    EXPECT_EQ(copy.rendezvous.kind, rendezvous::default_rendezvous_server().empty()
                                        ? rendezvous::RendezvousSetting::Kind::NotConfigured
                                        : rendezvous::RendezvousSetting::Kind::Configured);

    EXPECT_FALSE(sharing_settings_from(s, std::nullopt).share_dir);

    s.share_dir = "/srv/paylasim";
    s.internet_enabled = false;
    s.pin = settings::PinNone{};
    copy = sharing_settings_from(s, std::nullopt);
    EXPECT_EQ(copy.share_dir, std::filesystem::path("/srv/paylasim"));
    EXPECT_TRUE(copy.share_dir_chosen);
    EXPECT_FALSE(copy.access_code_hash);
    EXPECT_EQ(copy.rendezvous.kind, rendezvous::RendezvousSetting::Kind::Off);
}

TEST(SharingSettings, QualityGivesTheCaptureStartValues) {
    EXPECT_EQ(idle_video_targets(settings::VideoQuality::Low), (VideoTargets{15, 1500000}));
    EXPECT_EQ(idle_video_targets(settings::VideoQuality::Balanced), (VideoTargets{30, 3000000}));
    EXPECT_EQ(idle_video_targets(settings::VideoQuality::High), (VideoTargets{30, 6000000}));
}

}  // namespace
}  // namespace ryn::app::hosting
