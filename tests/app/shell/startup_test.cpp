/*
 * Starts the program's state again and again on prepared data folders and checks how it copes with
 * damaged, missing or unreadable files. World supplies the folder, a fixed clock, a fake key store
 * and audit openers that can be told to fail; setup_app then returns either a ready state or a
 * fatal message. The table compares notices, audit rows and what is left on disk. Further tests
 * cover a missing data folder, how the downloads folder is found, and the file modes of the audit
 * database and the logs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "testing/fake_key_store.hpp"
#include "app/audit/audit_log.hpp"
#include "app/crash/fault_hook.hpp"
#include "app/settings/settings_files.hpp"
#include "app/settings/settings_reader.hpp"
#include "app/settings/settings_writer.hpp"
#include "app/shell/startup.hpp"
#include "files/received_file.hpp"
#include "identity/fingerprint.hpp"
#include "platform/protect/protect.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::audit;
using namespace ryn::app::settings;
using namespace ryn::app::shell;
namespace fs = std::filesystem;
using ryn::testing::FakeKeyStore;
using ryn::base::Result;
using ryn::base::Err;
using ryn::platform::protect::SecretboxProtector;

// A fixed clock makes the names of files set aside predictable: a damaged kimlik.bin ends up as
// kimlik.bin.bozuk-1700000000.
constexpr std::int64_t kNow = 1700000000;

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Replaces the old content; the temporary stream closes before the function returns, so the bytes
// are there for the next start.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// One simulated computer. The key store and protector live as long as the World, so a key written
// by first_run can be opened by the later start, unless the case makes the store forget it or
// become unreachable.
struct World {
    fs::path dir;
    std::shared_ptr<FakeKeyStore> store = std::make_shared<FakeKeyStore>();
    std::shared_ptr<SecretboxProtector> protector =
        std::make_shared<SecretboxProtector>(std::vector<std::shared_ptr<ryn::platform::protect::MasterKeyStore>>{store});
    // With 2, the opens counted 0 and 1 fail and a third would work. The cases that set 2 still
    // expect an in-memory log, so start-up must give up on the file after two tries.
    int audit_file_failures = 0;    // the first N file opens fail
    int memory_failures = 0;        // the first N in-memory opens fail
    int file_opens = 0, memory_opens = 0;

    explicit World(const fs::path& d) : dir(d) { fs::create_directories(dir); }

    // The returned functions point back into this World, so it must outlive the start that uses
    // them.
    StartupEnv env() {
        StartupEnv e;
        e.data_dir = dir;
        e.protector = protector;
        e.now_seconds = [] { return kNow; };
        e.open_audit_file = [this](const std::string& path) -> Result<std::unique_ptr<AuditConnection>, std::string> {
            // The counter goes up on each call, failed or not, so failures come first and later
            // calls reach the real database.
            if (file_opens++ < audit_file_failures) return Err{std::string("disk I/O error")};
            return open_audit_db(path);
        };
        e.open_audit_memory = [this](bool schema) -> Result<std::unique_ptr<AuditConnection>, std::string> {
            if (memory_opens++ < memory_failures) return Err{std::string("out of memory")};
            return open_memory_audit_db(schema);
        };
        return e;
    }
    // Goes through the real writer with this World's protector, so the text is one that start-up
    // accepts as a backup. The port tells the test which file was loaded.
    std::string good_settings(std::uint16_t port) {
        Settings s = default_settings();
        s.port = port;
        return *write_settings_json(s, *protector);
    }
    // A first run, so that a key and a database exist.
    void first_run() { ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(setup_app(env()))); }
};

std::vector<std::string> kinds(const std::vector<AppNotice>& notices) {
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back(n.kind);
    return out;
}

std::vector<std::string> audit_tips(AppState& state) {
    std::vector<std::string> out;
    auto rows = read_audit_tail(*state.audit, 500);
    if (!rows) {
        ADD_FAILURE() << rows.error();
        return out;
    }
    // Rows arrive newest first; walking them backwards gives the order in which they were written,
    // the order used in the table.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->tip);
    return out;
}

// One row of the start-up table. prepare damages the folder before the start, check looks at it
// afterwards; check may be null, and gets a null state when the start was fatal.
struct Case {
    const char* name;
    std::function<void(World&)> prepare;
    std::vector<std::string> notices;  // empty and `fatal` set: start-up must end
    std::vector<std::string> audit_rows;
    std::function<void(World&, AppState*)> check;
    const char* fatal = nullptr;       // beginning of the fatal text
};

// Gives each case its own folder below XDG_DATA_HOME, which must be set. The table uses its
// indexes from 0 up and the other tests 100, 200 and 201, so the table has to stay below 100 rows
// to keep the folders apart.
fs::path case_dir(int i) { return fs::path(std::getenv("XDG_DATA_HOME")) / ("durum-" + std::to_string(i)); }

TEST(Startup, InjectedFaultsTable) {
    const std::string aside = ".bozuk-" + std::to_string(kNow);
    // A damaged file is moved aside and replaced, an unreadable one is left in place, and an
    // absent one is no fault and gives no notice. The settings limit is passed by two bytes:
    // 2097152 blanks and the two brackets make 2097154, just over 2 MiB.
    const std::vector<Case> cases = {
        {"first run", [](World&) {}, {}, {},
         [](World& w, AppState* s) {
             // A first start creates the key and the audit database but no settings file; defaults
             // alone are not written.
             EXPECT_TRUE(fs::exists(w.dir / "kimlik.bin"));
             EXPECT_TRUE(fs::exists(w.dir / "denetim.db"));
             EXPECT_FALSE(fs::exists(w.dir / "ayarlar.json"));
             EXPECT_FALSE(s->audit->in_memory());
         }},
        {"damaged key", [](World& w) { w.first_run(); write_file(w.dir / "kimlik.bin", "bozuk anahtar"); },
         {"identity_renewed"}, {"kimlik_yenilendi"},
         [aside](World& w, AppState* s) {
             // The old bytes must survive under the new name, so that renewing the key destroys
             // nothing.
             EXPECT_EQ(read_file(w.dir / ("kimlik.bin" + aside)), "bozuk anahtar");
             auto rows = read_audit_tail(*s->audit, 1);
             // The audit row names the device by its new key, the one the state now uses, not by
             // the lost one.
             EXPECT_EQ((*rows)[0].karsi, ryn::identity::device_number_of_key(s->identity.public_key()));
         }},
        {"empty key", [](World& w) { w.first_run(); write_file(w.dir / "kimlik.bin", ""); }, {"identity_renewed"},
         {"kimlik_yenilendi"}, nullptr},
        {"key lost its master key", [](World& w) { w.first_run(); w.store->forget_key(); }, {"identity_renewed"},
         {"kimlik_yenilendi"}, nullptr},
        {"absent key", [](World& w) { w.first_run(); fs::remove(w.dir / "kimlik.bin"); }, {}, {}, nullptr},
        {"unreadable key",
         [](World& w) {
             w.first_run();
             fs::remove(w.dir / "kimlik.bin");
             // A folder in the key's place exists but cannot be read. Start-up must stop here,
             // since treating it like an absent key would silently give the computer a new
             // identity.
             fs::create_directory(w.dir / "kimlik.bin");
         },
         {}, {},
         [](World& w, AppState*) { EXPECT_TRUE(fs::is_directory(w.dir / "kimlik.bin")); },
         "Bu bilgisayarın kimlik dosyası oluşturulamadı ya da okunamadı."},
        {"key store unreachable: the key is kept, not renewed",
         [](World& w) {
             w.first_run();
             // Unlike forget_key above, the master key may come back later. Renewing now would
             // throw away a good identity, so the start ends with an error and the file stays
             // where it is.
             w.store->set_reachable(false);
         },
         {}, {},
         [aside](World& w, AppState*) {
             EXPECT_TRUE(fs::is_regular_file(w.dir / "kimlik.bin"));
             EXPECT_FALSE(fs::exists(w.dir / ("kimlik.bin" + aside)));
         },
         "Bu bilgisayarın kimlik dosyası oluşturulamadı ya da okunamadı."},
        {"damaged audit file",
         [](World& w) {
             w.first_run();
             fs::remove(w.dir / "denetim.db-shm");
             // 8192 bytes of "x" do not begin with an SQLite header, so the file cannot be opened
             // as a database. The one-byte -wal file leaves a damaged companion beside it as well.
             write_file(w.dir / "denetim.db", std::string(8192, 'x'));
             write_file(w.dir / "denetim.db-wal", "w");
         },
         {"audit_recreated"}, {},
         [aside](World& w, AppState* s) {
             EXPECT_EQ(read_file(w.dir / ("denetim.db" + aside)), std::string(8192, 'x'));
             EXPECT_FALSE(s->audit->in_memory());
         }},
        {"audit file unwritable", [](World& w) { w.audit_file_failures = 2; }, {"audit_volatile"}, {},
         [](World&, AppState* s) { EXPECT_TRUE(s->audit->in_memory()); }},
        {"memory database without its table",
         [](World& w) {
             w.audit_file_failures = 2;
             // Two of the in-memory opens fail and the third succeeds, which is enough to run: the
             // program starts without a readable audit log and says so in a second notice.
             w.memory_failures = 2;
         },
         {"audit_volatile", "audit_unavailable"}, {}, nullptr},
        {"no audit database at all",
         [](World& w) {
             w.audit_file_failures = 2;
             // One failure more than in the case above. A fourth open would succeed, but start-up
             // stops after the third and ends with the fatal text.
             w.memory_failures = 3;
         },
         {}, {}, nullptr, "Uygulamanın kayıt bileşeni başlatılamadı."},
        {"damaged settings with backup",
         [](World& w) {
             // A key that appears twice makes the whole file damaged; neither port 1 nor port 2
             // may win. The backup with port 5000 takes over.
             write_file(w.dir / kSettingsFile, "{\"port\":1,\"port\":2}");
             write_file(w.dir / kSettingsBackup, w.good_settings(5000));
         },
         {"settings_restored"}, {"ayarlar_geri_yuklendi"},
         [aside](World& w, AppState* s) {
             EXPECT_EQ(s->settings->copy().port, 5000);
             EXPECT_EQ(read_file(w.dir / ("ayarlar.json" + aside)), "{\"port\":1,\"port\":2}");
         }},
        {"damaged settings without backup",
         [](World& w) { write_file(w.dir / kSettingsFile, "{\"quality\":\"HIGH\"}"); }, {"settings_damaged"},
         {"ayarlar_bozuk"},
         [](World& w, AppState* s) {
             EXPECT_TRUE(s->settings->copy().needs_review);
             // The mark must be in the file on disk as well as in memory, or the next start would
             // take the replacement settings for ones the user has approved.
             EXPECT_TRUE(parse_settings_json(read_file(w.dir / kSettingsFile))->needs_review);
         }},
        {"settings over 2 MiB",
         [](World& w) { write_file(w.dir / kSettingsFile, "{" + std::string(2097152, ' ') + "}"); },
         {"settings_damaged"}, {"ayarlar_bozuk"}, nullptr},
        {"settings with BOM", [](World& w) { write_file(w.dir / kSettingsFile, "\xEF\xBB\xBF{}"); },
         {"settings_damaged"}, {"ayarlar_bozuk"}, nullptr},
        {"settings with a duplicate key",
         [](World& w) {
             // The duplicate sits two levels down, so checking only the outermost keys would miss
             // it and one of the two fingerprints would be taken.
             write_file(w.dir / kSettingsFile, "{\"known_hosts\":[{\"fingerprint_hex\":\"a\",\"fingerprint_hex\":\"b\"}]}");
         },
         {"settings_damaged"}, {"ayarlar_bozuk"}, nullptr},
        {"settings unreadable: never touched",
         [](World& w) {
             fs::create_directory(w.dir / kSettingsFile);
             write_file(w.dir / kSettingsBackup, w.good_settings(5001));
         },
         {"settings_restored"}, {"ayarlar_geri_yuklendi"},
         [](World& w, AppState* s) {
             // The backup is loaded, yet the folder is neither moved aside nor replaced. The store
             // remembers this, so that later saves do not write over it either.
             EXPECT_TRUE(fs::is_directory(w.dir / kSettingsFile));
             EXPECT_TRUE(s->settings->main_file_unreadable());
         }},
        {"settings unreadable, no backup", [](World& w) { fs::create_directory(w.dir / kSettingsFile); },
         {"settings_unavailable"}, {"ayarlar_bozuk"}, nullptr},
        {"plain access-code hash is stored protected",
         [](World& w) {
             write_file(w.dir / kSettingsFile,
                        R"({"pin_hash":{"salt":[1,2],"log_n":14,"r":8,"p":1,"hash":[3]}})");
         },
         {}, {},
         [](World& w, AppState*) {
             // Reads the file again after the start: the plain hash must be gone from disk, not
             // merely converted in memory.
             auto f = parse_settings_json(read_file(w.dir / kSettingsFile));
             ASSERT_TRUE(f);
             EXPECT_TRUE(f->pin_protected);
             EXPECT_FALSE(f->pin_hash);
         }},
        {"everything at once keeps the notice order",
         [](World& w) {
             // The first run creates a real key and database, so the writes below damage existing
             // files instead of standing in for missing ones.
             w.first_run();
             write_file(w.dir / "kimlik.bin", "x");
             write_file(w.dir / "denetim.db", std::string(8192, 'x'));
             // The fields are separated by tabs: seconds, state, text. 1704067200 is 2024-01-01
             // 00:00:00 UTC, and the 3 comes out in the audit row as sharing on with someone
             // connected.
             write_file(w.dir / "cokme-isareti.txt", "1704067200\t3\tboom");
             write_file(w.dir / kSettingsBackup, w.good_settings(5002));
             fs::remove(w.dir / kSettingsFile);
         },
         {"identity_renewed", "audit_recreated", "crashed", "settings_restored"},
         {"kimlik_yenilendi", "uygulama_coktu", "ayarlar_geri_yuklendi"},
         [](World& w, AppState* s) {
             // The marker must be gone after it was reported, or each later start would tell of
             // the same crash again.
             EXPECT_FALSE(fs::exists(w.dir / "cokme-isareti.txt"));
             auto rows = read_audit_tail(*s->audit, 500);
             // Four notices but three rows, since recreating the database writes none. The crash
             // is the middle row, so it has index 1 from either end.
             EXPECT_EQ((*rows)[1].detay,
                       std::optional<std::string>("2024-01-01 00:00:00 UTC · paylaşım açıktı, biri bağlıydı · boom"));
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        World w(case_dir(static_cast<int>(i)));
        c.prepare(w);
        // first_run inside prepare has already used the counters, so they go back to zero and
        // count the opens of the tested start alone.
        w.file_opens = w.memory_opens = 0;
        StartupOutcome out = setup_app(w.env());
        if (c.fatal != nullptr) {
            ASSERT_TRUE(std::holds_alternative<StartupFatal>(out));
            // rfind with position 0 can match only at the very beginning, so this checks a prefix;
            // details of the failure may follow it.
            EXPECT_EQ(std::get<StartupFatal>(out).message.rfind(c.fatal, 0), 0u) << std::get<StartupFatal>(out).message;
            if (c.check) c.check(w, nullptr);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(out))
            << std::get<StartupFatal>(out).message;
        auto state = std::get<std::shared_ptr<AppState>>(out);
        EXPECT_EQ(kinds(state->copy_notices()), c.notices);
        // With the audit table missing there is nothing to read, and audit_tips would report that
        // as a test failure.
        if (state->audit->readable()) {
            EXPECT_EQ(audit_tips(*state), c.audit_rows);
        }
        for (const AppNotice& n : state->copy_notices()) EXPECT_FALSE(n.message.empty()) << n.kind;
        if (c.check) c.check(w, state.get());
    }
}

TEST(Startup, NoDataFolderIsFatal) {
    World w(case_dir(100));
    StartupEnv env = w.env();
    // An empty optional stands for a computer on which no data folder could be found.
    env.data_dir.reset();
    auto out = setup_app(env);
    ASSERT_TRUE(std::holds_alternative<StartupFatal>(out));
    EXPECT_EQ(std::get<StartupFatal>(out).message.rfind("Uygulamanın veri klasörü bulunamadı.\n\nAyrıntı: ", 0), 0u);
}

// Sets an environment variable (or removes it) for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value removes the variable. The old value is copied, because the pointer from getenv
    // may not survive the setenv call; the name is kept as a pointer and must outlive the object,
    // as a literal does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Objects in one scope are undone in reverse order, so when HOME is set twice, the inner one
    // restores the test's folder before the outer one restores the real value.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Empty means the variable was not set before, which is not the same as set to an empty text.
    std::optional<std::string> old_;
};

TEST(DownloadsFolder, AMissingFolderIsStillTheDownloadsFolderAndTheFirstDownloadMakesIt) {
    ryn::testing::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    // With this variable unset, the configuration is looked up below the HOME set above, not in
    // the settings of the user who runs the tests.
    ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
    // A fresh account: no Downloads folder and no user-dirs.dirs.
    auto folder = downloads_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home.path() / "Downloads");
    // Asking for the folder must not create it; only the first download does, through
    // create_part_file.
    EXPECT_FALSE(fs::exists(*folder));
    auto part = ryn::files::create_part_file(folder->string(), "rapor.txt", 3, {});
    ASSERT_TRUE(part);
    EXPECT_TRUE(fs::is_directory(*folder));

    // A user-dirs entry naming a folder that is not there yet is taken as it is.
    fs::create_directories(home.path() / ".config");
    // The entry holds $HOME as text, so the result also shows that it is replaced by the test's
    // home folder.
    write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n");
    EXPECT_EQ(downloads_folder(), home.path() / "İndirilenler");

    // Only an unknown profile location means no Downloads folder at all.
    ScopedEnv no_home("HOME", "");
    EXPECT_FALSE(downloads_folder());
}

// Looks at the entry itself and not at a link's target, and keeps only the permission bits. On
// failure it returns 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(Startup, TheAuditDatabaseAndLogsAreKeptFromOtherUsers) {
    // A new data folder, and one left by an earlier version with open modes.
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier);
        World w(case_dir(earlier ? 201 : 200));
        if (earlier) {
            w.first_run();
            fs::create_directories(w.dir / "logs");
            write_file(w.dir / "logs" / "uygulama.log", "eski satır\n");
            for (const char* name : {"denetim.db", "denetim.db-wal", "denetim.db-shm"}) {
                // The -wal and -shm files need not be there after a first run, so only existing
                // ones are opened up.
                if (fs::exists(w.dir / name)) ::chmod((w.dir / name).c_str(), 0644);
            }
            ::chmod((w.dir / "logs").c_str(), 0755);
            ::chmod((w.dir / "logs" / "uygulama.log").c_str(), 0644);
        }
        // out keeps the state alive during the checks below, so the database is still open while
        // its companion files are looked at.
        auto out = setup_app(w.env());
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(out));
        EXPECT_EQ(mode_of(w.dir / "denetim.db"), 0600u);
        for (const char* name : {"denetim.db-wal", "denetim.db-shm"}) {
            if (fs::exists(w.dir / name)) {
                EXPECT_EQ(mode_of(w.dir / name), 0600u) << name;
            }
        }
        // The folder is closed to others as well as the files; an old 0755 has to be tightened,
        // not just set for new folders.
        EXPECT_EQ(mode_of(w.dir / "logs"), 0700u);
        if (earlier) {
            // The old log was set to 0644 above, so 0600 shows that start-up also changes files it
            // did not create.
            EXPECT_EQ(mode_of(w.dir / "logs" / "uygulama.log"), 0600u);
        }
    }
}

}  // namespace
