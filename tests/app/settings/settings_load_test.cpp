/*
 * Tests how settings get from disk to memory and back. Start-up reads the main file, falls back to
 * the backup, moves a damaged main file aside and reports what happened as events; normalisation
 * then repairs single fields. The outcome, with the flag for an unreadable main file, goes into a
 * SettingsStore, which decides by that flag whether an implicit save may touch the main file. The
 * save tests cover the other direction: temporary file, flush, rename, first for the main file and
 * then for the backup. Each test works in a temporary folder with a fake key store.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "rendezvous/config.hpp"
#include "testing/fake_key_store.hpp"
#include "app/settings/settings_files.hpp"
#include "app/settings/settings_load.hpp"
#include "app/settings/settings_reader.hpp"
#include "app/settings/settings_store.hpp"
#include "app/settings/settings_writer.hpp"
#include "platform/protect/protect.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/recording_disk.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::settings;
using Ev = SettingsLoadEvent;
namespace fs = std::filesystem;

// A fixed time handed to start-up, so that the name of a file moved aside is known beforehand.
constexpr std::int64_t kNow = 1700000000;

// Binary mode keeps the bytes as they are, which the comparisons with damaged files rely on. A
// file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// The stream is a temporary, so it is closed and its bytes are written out before the next
// statement reads the file. An existing file is truncated.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// One folder and one protector per test case. The protector is a shared pointer because
// SettingsStore takes it that way, while the load and save functions take a reference.
struct SettingsFiles {
    ryn::testing::TempDir dir;
    std::shared_ptr<ryn::platform::protect::SecretboxProtector> protector =
        std::make_shared<ryn::platform::protect::SecretboxProtector>(std::vector<std::shared_ptr<ryn::platform::protect::MasterKeyStore>>{
            std::make_shared<ryn::testing::FakeKeyStore>()});
    fs::path main() const { return dir.path() / kSettingsFile; }
    fs::path backup() const { return dir.path() / kSettingsBackup; }
    // Matches start-up only when kNow is passed to it: the name then ends in "bozuk-1700000000".
    fs::path aside() const { return dir.path() / ("ayarlar.json.bozuk-" + std::to_string(kNow)); }
    // Text the program itself would write for default settings with this port. The result is
    // dereferenced unchecked, so the write has to succeed.
    std::string good(std::uint16_t port) {
        Settings s = default_settings();
        s.port = port;
        return *write_settings_json(s, *protector);
    }
};

// One row of the start-up table: prepare fills the folder, the next four fields are what start-up
// must return, and check looks at the files left behind.
struct LoadCase {
    const char* name;
    std::function<void(SettingsFiles&)> prepare;
    std::vector<Ev> events;
    std::uint16_t port;      // of the loaded settings
    // Expected when the settings fell back to defaults because nothing stored could be used; a
    // successful restore from the backup leaves it false.
    bool needs_review;
    bool unreadable;         // main file must not be written by implicit saves
    // Runs after start-up and before the store saves, so it sees just what start-up wrote. May be
    // null.
    std::function<void(SettingsFiles&)> check;
};

// Each row starts from an empty folder and goes through two stages: start-up with its events and
// files, then an implicit save through a store built from the result.
TEST(SettingsLoad, StartupTable) {
    const std::vector<LoadCase> cases = {
        {"first start", [](SettingsFiles&) {}, {}, kDefaultPort, false, false,
         [](SettingsFiles& f) { EXPECT_FALSE(fs::exists(f.main())); }},
        {"main good", [](SettingsFiles& f) { write_file(f.main(), f.good(5000)); }, {}, 5000, false, false, nullptr},
        {"main missing, backup good",
         [](SettingsFiles& f) { write_file(f.backup(), f.good(5001)); }, {Ev::Restored}, 5001, false, false,
         [](SettingsFiles& f) {
             // The restore also writes the main file again, so the next start finds a good one.
             EXPECT_EQ(parse_settings_json(read_file(f.main()))->port, std::optional<std::uint16_t>(5001));
         }},
        {"main damaged, backup good",
         [](SettingsFiles& f) {
             // Each member is fine by itself; the repeated key is what makes the file count as
             // damaged.
             write_file(f.main(), "{\"port\":1,\"port\":1}");
             write_file(f.backup(), f.good(5002));
         },
         {Ev::Restored}, 5002, false, false,
         [](SettingsFiles& f) {
             // The damaged text is kept byte for byte under the aside name, while a readable file
             // takes the main name.
             EXPECT_EQ(read_file(f.aside()), "{\"port\":1,\"port\":1}");
             EXPECT_TRUE(parse_settings_json(read_file(f.main())));
         }},
        {"main with BOM, no backup",
         [](SettingsFiles& f) { write_file(f.main(), "\xEF\xBB\xBF{}"); }, {Ev::Damaged}, kDefaultPort, true, false,
         [](SettingsFiles& f) {
             EXPECT_EQ(read_file(f.aside()), "\xEF\xBB\xBF{}");
             // The defaults written in place of the damaged file carry the review flag, so it
             // survives another restart.
             auto written = parse_settings_json(read_file(f.main()));
             ASSERT_TRUE(written);
             EXPECT_TRUE(written->needs_review);
             // Start-up writes the main file alone here; a backup first appears with a later save.
             EXPECT_FALSE(fs::exists(f.backup()));
         }},
        {"main over 2 MiB",
         [](SettingsFiles& f) {
             // Two braces around kSettingsMaxBytes spaces give kSettingsMaxBytes + 2 bytes. The
             // text is a valid empty object, so size is the sole reason to refuse it.
             write_file(f.main(), "{" + std::string(kSettingsMaxBytes, ' ') + "}");
             write_file(f.backup(), f.good(5003));
         },
         {Ev::Restored}, 5003, false, false,
         [](SettingsFiles& f) { EXPECT_EQ(fs::file_size(f.aside()), kSettingsMaxBytes + 2); }},
        {"main exactly 2 MiB is read",
         [](SettingsFiles& f) {
             std::string text = "{\"port\":5004}";
             // Trailing spaces are valid JSON, so the padding brings the file to exactly the limit
             // without changing its meaning.
             write_file(f.main(), text + std::string(kSettingsMaxBytes - text.size(), ' '));
         },
         {}, 5004, false, false, nullptr},
        {"main one byte over 2 MiB, valid otherwise",
         [](SettingsFiles& f) {
             std::string text = "{\"port\":5006}";
             // The same padding plus one byte. The port differs from the backup's, so 5007 in the
             // result proves that the main file was not used.
             write_file(f.main(), text + std::string(kSettingsMaxBytes + 1 - text.size(), ' '));
             write_file(f.backup(), f.good(5007));
         },
         {Ev::Restored}, 5007, false, false,
         [](SettingsFiles& f) { EXPECT_EQ(fs::file_size(f.aside()), kSettingsMaxBytes + 1); }},
        {"main unreadable, backup good: nothing written",
         [](SettingsFiles& f) {
             // Unreadable is not the same as damaged: the content is unknown, so start-up leaves
             // it in place and sets the flag, even though the backup supplies good settings.
             fs::create_directory(f.main());  // stat works, reading fails
             write_file(f.backup(), f.good(5005));
         },
         {Ev::Restored}, 5005, false, true,
         [](SettingsFiles& f) { EXPECT_TRUE(fs::is_directory(f.main())); }},
        {"main unreadable, no backup",
         [](SettingsFiles& f) { fs::create_directory(f.main()); }, {Ev::Unavailable}, kDefaultPort, true, true,
         [](SettingsFiles& f) { EXPECT_TRUE(fs::is_directory(f.main())); }},
        {"main missing, backup damaged",
         [](SettingsFiles& f) { write_file(f.backup(), "{x"); }, {Ev::Damaged}, kDefaultPort, true, false,
         [](SettingsFiles& f) {
             // A damaged backup is left as it was; just the main file is written, with the review
             // flag set.
             EXPECT_EQ(read_file(f.backup()), "{x");
             EXPECT_TRUE(parse_settings_json(read_file(f.main()))->needs_review);
         }},
        {"damaged main that cannot be moved aside is never overwritten",
         [](SettingsFiles& f) {
             // Valid JSON, but a port given as text does not fit the expected type, which counts
             // as damage too.
             write_file(f.main(), "{\"port\":\"x\"}");
             fs::create_directory(f.aside());
             // A folder with something in it holds the aside name, so the move fails. Overwriting
             // the main file now would destroy the last copy of its text, hence Unavailable
             // instead of Damaged.
             write_file(f.aside() / "dolu", "x");
         },
         {Ev::Unavailable}, kDefaultPort, true, true,
         [](SettingsFiles& f) { EXPECT_EQ(read_file(f.main()), "{\"port\":\"x\"}"); }},
        {"plain pin_hash needs protection",
         [](SettingsFiles& f) {
             // A PIN hash stored without protection is still accepted; the event reports that it
             // should be protected, and neither the port nor the review flag is affected.
             write_file(f.main(), R"({"pin_hash":{"salt":[1],"log_n":14,"r":8,"p":1,"hash":[2]}})");
         },
         {Ev::PinNeedsProtection}, kDefaultPort, false, false, nullptr},
        {"pin_protected of another user",
         [](SettingsFiles& f) { write_file(f.main(), R"({"pin_protected":"0102zz"})"); }, {Ev::PinUnreadable},
         kDefaultPort, false, false, nullptr},
        {"backup with unreadable pin restored",
         [](SettingsFiles& f) { write_file(f.backup(), R"({"pin_protected":""})"); },
         {Ev::PinUnreadable, Ev::Restored}, kDefaultPort, false, false, nullptr},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, so files from one row cannot change the next.
        SettingsFiles f;
        c.prepare(f);
        StartupSettings got = load_startup_settings(f.dir.path(), *f.protector, kNow);
        // The comparison includes the order: the last row expects the PIN event, raised while the
        // backup is read, ahead of Restored.
        EXPECT_EQ(got.events, c.events);
        EXPECT_EQ(got.settings.port, c.port);
        EXPECT_EQ(got.settings.needs_review, c.needs_review);
        EXPECT_EQ(got.main_file_unreadable, c.unreadable);
        if (c.check) c.check(f);

        // Side saves never replace a main file that start-up could not read; an explicit one does.
        SettingsStore store(got.settings, f.dir.path(), f.protector, got.main_file_unreadable);
        // save_locked expects the caller to hold this mutex. It also covers reading the settings,
        // so the changed copy is based on the current ones.
        std::lock_guard lock(store.mutex());
        Settings changed = store.settings();
        changed.port = 6000;
        // Where the main name is a folder there is no text to read, so an empty string stands for
        // it. If the save put a regular file there, the comparison below would fail.
        std::string before = fs::is_regular_file(f.main()) ? read_file(f.main()) : "";
        // The implicit save reports success even when it has to leave the main file alone.
        ASSERT_TRUE(store.save_locked(changed, SaveKind::Implicit));
        if (c.unreadable) {
            EXPECT_EQ(fs::is_regular_file(f.main()) ? read_file(f.main()) : "", before);
        } else {
            EXPECT_EQ(parse_settings_json(read_file(f.main()))->port, std::optional<std::uint16_t>(6000));
        }
    }
}

// Calls the file loader directly, without a backup or start-up around it, so the result shows the
// loader's own verdict at 2097152 and 2097153 bytes.
TEST(SettingsLoad, TheSizeLimitOnBothSidesOfItsBoundary) {
    ryn::testing::TempDir dir;
    const fs::path p = dir.path() / "ayarlar.json";
    const std::string text = "{\"port\":5010}";
    // Pins the constant itself at 2 * 1024 * 1024; the other tests are written in terms of it and
    // would follow a change unnoticed.
    ASSERT_EQ(kSettingsMaxBytes, 2097152u);
    // The text has 13 bytes, so 2097139 spaces follow it.
    write_file(p, text + std::string(kSettingsMaxBytes - text.size(), ' '));
    ASSERT_EQ(fs::file_size(p), 2097152u);
    auto at = load_settings_file(p);
    ASSERT_TRUE(std::holds_alternative<SettingsLoaded>(at));
    EXPECT_EQ(std::get<SettingsLoaded>(at).file.port, std::optional<std::uint16_t>(5010));

    write_file(p, text + std::string(kSettingsMaxBytes + 1 - text.size(), ' '));
    ASSERT_EQ(fs::file_size(p), 2097153u);
    auto over = load_settings_file(p);
    ASSERT_TRUE(std::holds_alternative<SettingsDamaged>(over));
    // The reason is checked as well, because a parse error would also end in SettingsDamaged.
    EXPECT_EQ(std::get<SettingsDamaged>(over).text, "dosya beklenenden büyük");
}

// The counterpart to the implicit save in the table: a save the user asked for may replace a main
// file that start-up could not read or move.
TEST(SettingsLoad, ExplicitSaveReplacesUnreadableMain) {
    SettingsFiles f;
    write_file(f.main(), "{\"port\":\"x\"}");
    fs::create_directory(f.aside());
    // Blocks the move aside, so start-up returns with main_file_unreadable set.
    write_file(f.aside() / "dolu", "x");
    StartupSettings got = load_startup_settings(f.dir.path(), *f.protector, kNow);
    SettingsStore store(got.settings, f.dir.path(), f.protector, got.main_file_unreadable);
    std::lock_guard lock(store.mutex());
    Settings s = store.settings();
    s.needs_review = false;
    ASSERT_TRUE(store.save_locked(s, SaveKind::Explicit));
    // A successful explicit save clears the flag, so later implicit saves may write the main file
    // again.
    EXPECT_FALSE(store.main_file_unreadable());
    // Both files come from the same save and hold the same bytes.
    EXPECT_EQ(read_file(f.main()), read_file(f.backup()));
}

// Puts many bad values into one document that still parses. Normalisation has to repair or drop
// each by itself, without failing and without raising an event.
TEST(SettingsLoad, NormalizeRepairs) {
    SettingsFiles f;
    std::string fp(64, 'A');
    std::string hosts = "[";
    // 70 hosts go over kMaxKnownHosts, so the list has to be cut.
    for (int i = 0; i < 70; ++i) {
        // 64 hex digits and the closing zero.
        char buf[65];
        // Zero padding makes each index a full, distinct fingerprint: 10 becomes 63 digits ending
        // in "0a" after 62 zeros. No host is dropped as a duplicate, so the limit alone shortens
        // the list.
        std::snprintf(buf, sizeof buf, "%064x", i);
        hosts += std::string(i ? "," : "") + "{\"fingerprint_hex\":\"" + buf + "\",\"last_addr\":\"" +
                 std::string(80, 'x') + "\"}";
    }
    hosts += "]";
    auto file = parse_settings_json(
        "{\"port\":0,\"host_name\":\"  \\u0001 \",\"internet_enabled\":null,\"known_hosts\":" + hosts +
        ",\"allowed_devices\":[{\"fingerprint_hex\":\"" + fp + "\",\"label\":\"  \"},{\"fingerprint_hex\":\"" +
        std::string(64, 'a') + "\"},{\"fingerprint_hex\":\"kisa\"}],\"bind_addr\":\" 10.0.0.2 \","
        "\"share_dir\":\"  /srv/p\",\"rendezvous_server\":\"rv.t-vano.invalid\",\"rendezvous_fingerprint\":\"" +
        fp + "\"}");
    ASSERT_TRUE(file) << file.error();
    std::vector<Ev> events;
    Settings s = normalize_settings(std::move(*file), events, *f.protector);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(s.port, kDefaultPort);
    // Spaces and a control character leave nothing of the name, so the default is used.
    EXPECT_EQ(s.host_name, default_settings().host_name);
    // An explicit null is treated like a missing value and ends as true.
    EXPECT_TRUE(s.internet_enabled);
    ASSERT_EQ(s.known_hosts.size(), kMaxKnownHosts);
    // The address of 80 characters is cut to 64, and the host stays in the list.
    EXPECT_EQ(s.known_hosts[0].last_addr.size(), 64u);
    // The upper-case and lower-case entries are the same key and fold into one; "kisa" is no
    // fingerprint and is dropped.
    ASSERT_EQ(s.allowed_devices.size(), 1u);
    EXPECT_EQ(ryn::identity::encode_hex_lower(s.allowed_devices[0].fingerprint), std::string(64, 'a'));
    // A label of spaces becomes no label at all.
    EXPECT_FALSE(s.allowed_devices[0].label);
    EXPECT_EQ(s.bind_addr, (std::array<std::uint8_t, 4>{10, 0, 0, 2}));
    // The leading spaces stay, unlike those around bind_addr, since they can be part of a folder
    // name.
    EXPECT_EQ(s.share_dir, std::optional<std::string>("  /srv/p"));
    // The server gets its port; it is the user's own unless it is the server this build came with.
    EXPECT_EQ(s.rendezvous_server, ryn::rendezvous::default_rendezvous_server() == "rv.t-vano.invalid:47625"
                                       ? std::nullopt
                                       : std::optional<std::string>("rv.t-vano.invalid:47625"));
    EXPECT_EQ(s.rendezvous_fingerprint, std::optional<std::string>(std::string(64, 'a')));

    // Leading zeros, IPv6, a name and three octets: each gives no bind address rather than a
    // guess.
    for (const char* bad : {"192.168.001.5", "::1", "ev", "1.2.3"}) {
        SettingsFile sf;
        sf.bind_addr = bad;
        std::vector<Ev> ev;
        EXPECT_FALSE(normalize_settings(sf, ev, *f.protector).bind_addr) << bad;
    }
}

// The stored fingerprints are read once, on loading: a text that is not one is dropped, a key
// given twice (in either case, with white space around) is kept once, and the file written again
// holds each in lower case.
TEST(SettingsLoad, StoredFingerprintsAreReadOnLoading) {
    SettingsFiles f;
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    // The addresses 1 to 5 mark which entry survives. "kisa" and the key of 65 characters are
    // dropped, and address 3 repeats the key of address 2, so 2 and 5 remain.
    auto file = parse_settings_json(
        "{\"known_hosts\":[{\"fingerprint_hex\":\"kisa\",\"last_addr\":\"1\"},{\"fingerprint_hex\":\" " +
        std::string(64, 'A') + "\\t\",\"last_addr\":\"2\"},{\"fingerprint_hex\":\"" + a +
        "\",\"last_addr\":\"3\"},{\"fingerprint_hex\":\"" + b + "0\",\"last_addr\":\"4\"},{\"fingerprint_hex\":\"" + b +
        "\",\"last_addr\":\"5\"}],\"seen_viewers\":[\"\",\"" + std::string(64, 'C') + "\",\"" + c + "\",\"" +
        std::string(63, 'a') + "g\",\"" + a + "\"],\"blocked_devices\":[{\"fingerprint_hex\":\"" + std::string(64, 'B') +
        "\"},{\"fingerprint_hex\":\"" + a + " \"},{\"fingerprint_hex\":\"x" + a + "\"}]}");
    ASSERT_TRUE(file) << file.error();
    std::vector<Ev> events;
    Settings s = normalize_settings(std::move(*file), events, *f.protector);
    auto hex = [](const Fingerprint& fp) { return ryn::identity::encode_hex_lower(fp); };
    ASSERT_EQ(s.known_hosts.size(), 2u);
    EXPECT_EQ(hex(s.known_hosts[0].fingerprint), a);
    // On a duplicate the first entry wins, with its own address.
    EXPECT_EQ(s.known_hosts[0].last_addr, "2");
    EXPECT_EQ(hex(s.known_hosts[1].fingerprint), b);
    EXPECT_EQ(s.known_hosts[1].last_addr, "5");
    // Order of first appearance is kept: c comes from its upper-case form, then a. The text ending
    // in "g" has the right length but is not hex.
    ASSERT_EQ(s.seen_viewers.size(), 2u);
    EXPECT_EQ(hex(s.seen_viewers[0]), c);
    EXPECT_EQ(hex(s.seen_viewers[1]), a);
    ASSERT_EQ(s.blocked_devices.size(), 2u);
    EXPECT_EQ(hex(s.blocked_devices[0].fingerprint), b);
    EXPECT_EQ(hex(s.blocked_devices[1].fingerprint), a);

    auto written = write_settings_json(s, *f.protector);
    ASSERT_TRUE(written) << written.error();
    for (const std::string& key : {a, b, c}) EXPECT_NE(written->find("\"" + key + "\""), std::string::npos) << key;
    // Four letters in a row are enough to find a key written in upper case.
    for (const char* upper : {"AAAA", "BBBB", "CCCC"}) EXPECT_EQ(written->find(upper), std::string::npos) << upper;
}

TEST(SettingsSave, BothFilesAndBackupFailureOnlyLogged) {
    SettingsFiles f;
    Settings s = default_settings();
    // Neither folder exists yet; the save has to create both levels.
    fs::path nested = f.dir.path() / "a" / "b";
    ASSERT_TRUE(save_settings(s, nested, *f.protector));
    EXPECT_EQ(read_file(nested / kSettingsFile), read_file(nested / kSettingsBackup));

    // Stale temporary file from a crash: truncated and reused.
    write_file(nested / "ayarlar.json.tmp", std::string(5000, 'z'));
    s.port = 1234;
    ASSERT_TRUE(save_settings(s, nested, *f.protector));
    EXPECT_FALSE(fs::exists(nested / "ayarlar.json.tmp"));
    EXPECT_EQ(parse_settings_json(read_file(nested / kSettingsFile))->port, std::optional<std::uint16_t>(1234));

    // A backup that cannot be replaced (a folder in its place): the save still succeeds.
    fs::remove(nested / kSettingsBackup);
    fs::create_directory(nested / kSettingsBackup);
    // The file inside keeps the folder from being removed as an empty one, so the rename onto it
    // fails.
    write_file(nested / kSettingsBackup / "x", "x");
    s.port = 4321;
    ASSERT_TRUE(save_settings(s, nested, *f.protector));
    EXPECT_EQ(parse_settings_json(read_file(nested / kSettingsFile))->port, std::optional<std::uint16_t>(4321));
    // The temporary file is removed even when its rename failed.
    EXPECT_FALSE(fs::exists(nested / "ayarlar.json.yedek.tmp"));

    // A main file that cannot be replaced: error, old files intact, no temporary left.
    ryn::testing::TempDir other;
    fs::create_directory(other.path() / kSettingsFile);
    write_file(other.path() / kSettingsFile / "x", "x");
    EXPECT_FALSE(save_settings(s, other.path(), *f.protector));
    EXPECT_FALSE(fs::exists(other.path() / "ayarlar.json.tmp"));
    // The backup comes after the main file, so a failed main file means that the backup is not
    // touched.
    EXPECT_FALSE(fs::exists(other.path() / kSettingsBackup));
}

// Each file is on the disk before it takes its name, and the name is on the disk after: a power
// cut (which a killed writer does not show, the page cache outliving the process) can leave
// neither an empty settings file nor the old one back in place. The backup follows the main file.
TEST(SettingsSave, EachFileIsFlushedBeforeItsRenameAndTheFolderAfter) {
    SettingsFiles f;
    ryn::testing::RecordingDisk disk;
    // Handed to the save as a raw pointer, so it has to live until the save returns.
    const auto calls = disk.calls();
    // The steps are compared as exact strings, so links in the temporary path are resolved first.
    const fs::path dir = fs::canonical(f.dir.path());
    ASSERT_TRUE(save_settings(default_settings(), dir, *f.protector, calls.get()));
    std::vector<std::string> expected;
    // Three steps for each file, six in all, with the main file's folder flush done before the
    // backup's first flush.
    for (const char* name : {kSettingsFile, kSettingsBackup}) {
        const std::string file = (dir / name).string();
        expected.push_back("flush " + file + ".tmp");
        expected.push_back("rename " + file + ".tmp -> " + file);
        expected.push_back("flush folder " + dir.string());
    }
    EXPECT_EQ(disk.steps(), expected);
}

}  // namespace
