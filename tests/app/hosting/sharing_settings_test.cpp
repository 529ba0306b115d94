/*
 * Checks how stored user settings become what a screen-sharing host works with: the device sets
 * that decide who is known, blocked or allowed, the settings copy handed to a share, the starting
 * video targets, and whether an edit needs a running share to restart. The tests are mostly tables
 * whose rows pair a settings value or an edit with the expected result. Each test builds its own
 * settings and shares no state with the others, but several lean on the defaults of a fresh
 * Settings, so changing a default can change what a row proves.
 */
#include "app/hosting/sharing_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/hosting/hosting.hpp"

namespace ryn::app::hosting {
namespace {

// Every byte gets the same value, so fp(0xAA) and fp(0xBB) differ at all positions. That suits set
// membership checks; the whole-key test below alters single bytes instead.
identity::Fingerprint fp(std::uint8_t b) {
    identity::Fingerprint f{};
    f.fill(b);
    return f;
}

TEST(SharingSettings, DeviceSetsFollowTheBlockAndAllowRules) {
    struct Case {
        const char* name;
        settings::Settings settings;
        // Rows fill these by position: blocked first, then known. Swapping the two declarations
        // would still compile and silently reverse the expectations.
        identity::FingerprintSet blocked, known;
        // No value means the allow list is off and restricts nobody; an empty set means it is on
        // and admits nobody. Merging the two would turn a locked-down host into an open one, or
        // the reverse.
        std::optional<identity::FingerprintSet> allowed;
    };
    settings::Settings seen_and_blocked;
    seen_and_blocked.seen_viewers = {fp(0xAA), fp(0xBB)};
    seen_and_blocked.blocked_devices = {{fp(0xAA), std::nullopt}};
    settings::Settings allowed_off;
    // The entry is stored while the switch stays off, so it still makes 0xCC known, yet the
    // resulting allowed set has no value.
    allowed_off.allowed_devices = {{fp(0xCC), std::string("iş")}};
    settings::Settings allowed_on_empty;
    allowed_on_empty.allowlist_enabled = true;
    settings::Settings allowed_on;
    allowed_on.allowlist_enabled = true;
    // 0xDD is on both lists. It stays in the allowed set and also lands in the blocked set, and
    // only known drops it, leaving 0xCC. Membership in allowed alone therefore doesn't mean a
    // device is unblocked.
    allowed_on.allowed_devices = {{fp(0xCC), std::nullopt}, {fp(0xDD), std::nullopt}};
    allowed_on.blocked_devices = {{fp(0xDD), std::nullopt}};

    const Case cases[] = {
        {"a seen viewer that is blocked is not known", seen_and_blocked, {fp(0xAA)}, {fp(0xBB)}, std::nullopt},
        {"an allowed device is known while the list is off", allowed_off, {}, {fp(0xCC)}, std::nullopt},
        {"a list switched on with no entry admits nobody", allowed_on_empty, {}, {}, identity::FingerprintSet{}},
        {"allowed and blocked at once", allowed_on, {fp(0xDD)}, {fp(0xCC)}, identity::FingerprintSet{fp(0xCC), fp(0xDD)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceSets sets = device_sets_from(c.settings);
        EXPECT_EQ(sets.blocked, c.blocked);
        EXPECT_EQ(sets.known, c.known);
        EXPECT_EQ(sets.allowed, c.allowed);
    }
}

// A device's key is its whole fingerprint: a key that differs from a listed one in a single byte,
// the last one included, is another device, at each place the host compares them: a viewer seen
// before or allowed (whose request says so), a blocked device (which is then not known).
TEST(SharingSettings, DevicesAreMatchedByTheWholeKey) {
    const identity::Fingerprint listed = fp(0x5A);
    // The first byte, the two on either side of the middle, and the last. A comparison cut short
    // at 16 bytes would pass at 0 and 15 but fail at 16 and 31.
    for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{31}}) {
        SCOPED_TRACE(at);
        identity::Fingerprint near = listed;
        // Flips one bit, so 0x5A becomes 0x5B at this position and the other bytes stay equal.
        near[at] ^= 0x01;
        struct Place {
            const char* name;
            std::function<bool(const settings::Settings&, const identity::Fingerprint&)> matches;
            std::function<void(settings::Settings&, const identity::Fingerprint&)> list;
        };
        const Place places[] = {
            {"a viewer seen before", viewer_is_known, [](settings::Settings& s, const identity::Fingerprint& f) { s.seen_viewers = {f}; }},
            {"an allowed device", viewer_is_known,
             [](settings::Settings& s, const identity::Fingerprint& f) { s.allowed_devices = {{f, std::nullopt}}; }},
            {"a blocked device",
             [](const settings::Settings& s, const identity::Fingerprint& f) {
                 // Seen, so known unless a block rule takes it.
                 settings::Settings seen = s;
                 seen.seen_viewers = {f};
                 // Blocking shows up as absence from known. With the listed key blocked, that key
                 // counts 0 and matches; the near key is seen but not blocked, counts 1 and
                 // doesn't match.
                 return device_sets_from(seen).known.count(f) == 0;
             },
             [](settings::Settings& s, const identity::Fingerprint& f) { s.blocked_devices = {{f, std::nullopt}}; }},
        };
        for (const auto& place : places) {
            SCOPED_TRACE(place.name);
            // Fresh for each place, since a key left in seen_viewers or allowed_devices would let
            // a later place match for the wrong reason.
            settings::Settings s;
            place.list(s, listed);
            EXPECT_TRUE(place.matches(s, listed));
            EXPECT_FALSE(place.matches(s, near));
        }
    }
}

TEST(SharingSettings, TheCopyTakesTheShareFolderFromTheSettingsOrTheDownloads) {
    settings::Settings s;
    // The surrounding spaces are deliberate input: the copy must carry the name over untrimmed.
    s.host_name = "  Masaüstü ";
    s.port = 5000;
    s.quality = settings::VideoQuality::Low;
    s.pin = identity::PinHash{};
    // With no folder set, the share goes into a named subfolder of the downloads path, not the
    // downloads path itself, and is marked as not chosen by the user.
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

    // Neither a chosen folder nor a downloads path leaves the share folder without a value, so
    // callers must handle its absence.
    EXPECT_FALSE(sharing_settings_from(s, std::nullopt).share_dir);

    // A chosen folder is used exactly as given, with no subfolder added, and needs no downloads
    // path.
    s.share_dir = "/srv/paylasim";
    // Off wins whether or not the build came with a server, so this expectation needs no
    // condition, unlike the one above.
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
    // Balanced and High share the first target, 30, and differ only in the second; Low differs in
    // both. The restart table below draws the same line: moving between Balanced and High keeps
    // the share running, while moving to Low restarts it.
    EXPECT_EQ(idle_video_targets(settings::VideoQuality::Balanced), (VideoTargets{30, 3000000}));
    EXPECT_EQ(idle_video_targets(settings::VideoQuality::High), (VideoTargets{30, 6000000}));
}

TEST(SettingsRestartRule, WhichChangesRestartARunningShare) {
    // Quality is left at its default, which the "balanced to" rows take to be Balanced.
    settings::Settings base;
    base.host_name = "masa";
    base.internet_enabled = false;
    struct Case {
        const char* what;
        std::function<void(settings::Settings&)> change;
        // Passed separately from the settings: the access code row edits nothing, yet must restart
        // because of this flag alone.
        bool pin_changed;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"nothing", [](settings::Settings&) {}, false, false},
        {"access code", [](settings::Settings&) {}, true, true},
        {"port", [](settings::Settings& s) { s.port = 1; }, false, true},
        {"host name", [](settings::Settings& s) { s.host_name = "başka"; }, false, true},
        {"viewer name", [](settings::Settings& s) { s.viewer_name = "başka"; }, false, false},
        {"monitor", [](settings::Settings& s) { s.monitor_index = 1; }, false, true},
        {"file sharing", [](settings::Settings& s) { s.file_sharing = true; }, false, true},
        {"folder", [](settings::Settings& s) { s.share_dir = "/tmp/x"; }, false, true},
        {"bind address", [](settings::Settings& s) { s.bind_addr = std::array<std::uint8_t, 4>{127, 0, 0, 1}; }, false, true},
        {"balanced to high", [](settings::Settings& s) { s.quality = settings::VideoQuality::High; }, false, false},
        {"balanced to low", [](settings::Settings& s) { s.quality = settings::VideoQuality::Low; }, false, true},
        {"lists", [](settings::Settings& s) { s.blocked_devices.push_back({fp(0xAA), std::nullopt}); }, false, false},
        {"allow list switch", [](settings::Settings& s) { s.allowlist_enabled = true; }, false, false},
        {"server while internet off", [](settings::Settings& s) { s.rendezvous_server = "rv.example.invalid:1"; }, false, false},
        {"internet on with a server entered",
         [](settings::Settings& s) {
             // With a server entered, turning internet on restarts in any build, so the expected
             // value is fixed. The next row enters none and depends on the build's default server.
             s.internet_enabled = true;
             s.rendezvous_server = "rv.example.invalid:1";
             s.rendezvous_fingerprint = std::string(64, 'a');
         },
         false, true},
        // Without a server entered, only a build that came with one has anything to register with.
        {"internet on", [](settings::Settings& s) { s.internet_enabled = true; }, false,
         !ryn::rendezvous::default_rendezvous_server().empty()},
    };
    for (const auto& c : cases) {
        // Starting again from base keeps each row to a single edit, so a restart can't come from
        // an earlier row.
        settings::Settings after = base;
        c.change(after);
        EXPECT_EQ(settings_change_needs_restart(base, after, c.pin_changed), c.restart) << c.what;
    }
    // The table only leaves Balanced; this covers the way back from Low, which must restart too.
    settings::Settings low = base, balanced = base;
    low.quality = settings::VideoQuality::Low;
    EXPECT_TRUE(settings_change_needs_restart(low, balanced, false));
}

}  // namespace
}  // namespace ryn::app::hosting
