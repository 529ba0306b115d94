/*
 * Checks how secrets are sealed and opened again, from the byte buffer up to the protector a user
 * gets. A protector takes an ordered list of key stores, seals with the first one it can reach and
 * writes that store's tag into the blob, so that opening goes back to the same store. Two failures
 * are kept apart throughout: Io means the key could not be fetched now, Damaged means the blob or
 * the key itself is of no use. The protector's rules are tried on fake stores, the real stores on
 * temporary files and changed environment variables, which act on the whole process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/fake_key_store.hpp"
#include "platform/protect/private_files.hpp"
#include "platform/protect/protect.hpp"

namespace fs = std::filesystem;
using namespace ryn::base;
using namespace ryn::platform::protect;

namespace {

// A fresh folder for one test, removed with its contents at scope exit. mkdtemp overwrites the six
// X characters in place, so the template has to be a writable array, not a string literal.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/ryn-protect-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // This overload reports a failed removal through the error code; an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The braces pick the vector's range constructor: "pin" becomes 3 bytes, with no terminating zero.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits but keeps the set-id and sticky bits, so a comparison with
    // 0600 also fails when one of those is set.
    return st.st_mode & 07777;
}

}  // namespace

TEST(SecretBytes, CopiesCompareAndClear) {
    SecretBytes a(bytes("secret"));
    SecretBytes b = a;
    EXPECT_EQ(a, b);
    // Writing through the copy must leave the source alone; a shared buffer would still compare
    // equal here.
    b[0] = 'S';
    EXPECT_FALSE(a == b);
    b.clear();
    EXPECT_TRUE(b.empty());
    SecretBytes c(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from buffers are left empty
    EXPECT_EQ(c.size(), 6u);
    // The new size replaces the old 6 bytes rather than adding to them, so index 99 is the last
    // byte.
    c.assign_zeros(100);
    EXPECT_EQ(c.size(), 100u);
    EXPECT_EQ(c[99], 0);
}

TEST(SecretboxProtector, RoundTripsWithTheFirstReachableStore) {
    // The order in the list is the order of preference. The two tags differ, so byte 1 of a blob
    // shows which store sealed it.
    auto primary = std::make_shared<ryn::testing::FakeKeyStore>(kTagSecretService);
    auto fallback = std::make_shared<ryn::testing::FakeKeyStore>(kTagKeyFile);
    SecretboxProtector protector({primary, fallback});

    auto blob = protector.protect(bytes("device key"));
    ASSERT_TRUE(blob);
    EXPECT_EQ((*blob)[0], kBlobVersion);
    EXPECT_EQ((*blob)[1], kTagSecretService);
    auto plain = protector.unprotect(*blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->copy_out(), bytes("device key"));

    // With the preferred store gone new blobs go to the fall-back, and old blobs still name
    // their own store.
    primary->set_reachable(false);
    auto blob2 = protector.protect(bytes("pin"));
    ASSERT_TRUE(blob2);
    EXPECT_EQ((*blob2)[1], kTagKeyFile);
    EXPECT_TRUE(protector.unprotect(*blob2));

    // The first blob's store is unreachable: an I/O error, never "damaged".
    auto again = protector.unprotect(*blob);
    // This also shows that the key is fetched from the store on each opening: a key remembered
    // from the first round trip would have opened the blob.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ProtectErrorKind::Io);
}

TEST(SecretboxProtector, EmptyInputRoundTrips) {
    SecretboxProtector protector({std::make_shared<ryn::testing::FakeKeyStore>()});
    auto blob = protector.protect({});
    ASSERT_TRUE(blob);
    // An empty secret is a valid result, so success has to be told from the result itself and not
    // from the length of the plain text.
    auto plain = protector.unprotect(*blob);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
}

TEST(SecretboxProtector, AnyChangedByteReadsAsDamaged) {
    SecretboxProtector protector({std::make_shared<ryn::testing::FakeKeyStore>()});
    auto blob = protector.protect(bytes("0123456789abcdef"));
    ASSERT_TRUE(blob);
    // The loop covers the header as well as the sealed part: at i = 0 the version changes, at i =
    // 1 the tag no longer matches the single store in the list.
    for (std::size_t i = 0; i < blob->size(); ++i) {
        auto tampered = *blob;
        tampered[i] ^= 0x01;
        auto r = protector.unprotect(tampered);
        ASSERT_FALSE(r) << "byte " << i;
        EXPECT_EQ(r.error().kind, ProtectErrorKind::Damaged) << "byte " << i;
        EXPECT_EQ(r.error().code, kCodeInvalidData);
    }
}

TEST(SecretboxProtector, ShortForeignOrKeylessBlobsAreDamaged) {
    auto store = std::make_shared<ryn::testing::FakeKeyStore>();
    SecretboxProtector protector({store});
    auto blob = protector.protect(bytes("x"));
    ASSERT_TRUE(blob);

    // In order: no header at all, a version without a tag, a real blob cut by two bytes, and 200
    // bytes that no protector sealed.
    std::vector<std::vector<std::uint8_t>> cases{
        {},
        {kBlobVersion},
        std::vector<std::uint8_t>(blob->begin(), blob->end() - 2),
        std::vector<std::uint8_t>(200, 0x5A),
    };
    for (const auto& c : cases) {
        auto r = protector.unprotect(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProtectErrorKind::Damaged);
    }

    // A blob sealed by another user's key (another store instance with the same tag).
    SecretboxProtector other({std::make_shared<ryn::testing::FakeKeyStore>()});
    auto foreign = other.protect(bytes("x"));
    ASSERT_TRUE(foreign);
    auto r = protector.unprotect(*foreign);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtectErrorKind::Damaged);

    // The master key is gone for good: the blob can never be opened again.
    store->forget_key();
    // The store still answers but has no key, which is final, so the kind is Damaged; an
    // unreachable store gives Io instead.
    r = protector.unprotect(*blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtectErrorKind::Damaged);
}

TEST(SecretboxProtector, NoReachableStoreIsAnIoError) {
    auto store = std::make_shared<ryn::testing::FakeKeyStore>();
    store->set_reachable(false);
    SecretboxProtector protector({store});
    auto r = protector.protect(bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtectErrorKind::Io);
}

TEST(KeyFileStore, CreatesAPrivateKeyOnceAndKeepsIt) {
    TempDir tmp;
    auto path = tmp.path / "a" / "b" / "ana-anahtar";
    KeyFileStore store(path);
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether a key exists. A missing file is a successful lookup without a key, and load does not
    // create one.
    auto none = store.load();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto key = store.load_or_create();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), kMasterKeySize);
    EXPECT_EQ(mode_of(path), 0600u);
    // Both missing parents were made by the store, so both have to be closed to other users, not
    // just the innermost one.
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);

    // A second store object has nothing in memory, so an equal key can come only from the file.
    KeyFileStore second(path);
    auto again = second.load_or_create();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
    // No temporary files are left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
}

TEST(KeyFileStore, BlobsSurviveANewProtectorOverTheSameFile) {
    TempDir tmp;
    auto path = tmp.path / "ana-anahtar";
    std::vector<std::uint8_t> blob;
    {
        SecretboxProtector p({std::make_shared<KeyFileStore>(path)});
        // The text holds two letters of two bytes each in UTF-8, so 6 letters make 8 bytes and the
        // round trip covers bytes above 0x7F.
        auto b = p.protect(bytes("kalıcı"));
        ASSERT_TRUE(b);
        blob = *b;
    }
    SecretboxProtector p({std::make_shared<KeyFileStore>(path)});
    auto plain = p.unprotect(blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->copy_out(), bytes("kalıcı"));
}

// A key file of the wrong size opens nothing (reads as damaged); when a key is needed it is kept
// aside and a new one made, so what was sealed with it can be renewed once, not on every start.
TEST(KeyFileStore, AWrongSizedKeyFileReadsAsDamagedAndIsMovedAsideForANewKey) {
    // The lengths are 5, 0 and 33. The empty file matters most: it has to count as a damaged key,
    // not as a key that was never made.
    for (std::string_view content : {"short", "", "a key of thirty-three bytes long!"}) {
        SCOPED_TRACE(content.size());
        TempDir tmp;
        auto path = tmp.path / "ana-anahtar";
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the store looks at it.
        std::ofstream(path) << content;
        KeyFileStore store(path);
        auto loaded = store.load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, ProtectErrorKind::Damaged);
        // load reports the bad file but leaves it in place; moving it aside is left to
        // load_or_create.
        EXPECT_EQ(fs::file_size(path), content.size());

        auto made = store.load_or_create();
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->size(), kMasterKeySize);
        EXPECT_EQ(fs::file_size(path), kMasterKeySize);
        EXPECT_EQ(mode_of(path), 0600u);
        std::vector<fs::path> kept;
        // Searching backwards from position 0 can match only at the start of the name, so this
        // collects the files with the set-aside prefix.
        for (const auto& e : fs::directory_iterator(tmp.path))
            if (e.path().filename().string().rfind("ana-anahtar.bozuk-", 0) == 0) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        std::ifstream in(kept[0]);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

        // The new key is the one in force from now on.
        auto again = KeyFileStore(path).load();
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->has_value());
        EXPECT_TRUE(**again == *made);
    }
}

TEST(KeyFileStore, UnreadableKeyFileIsAnIoErrorAndStaysUntouched) {
    TempDir tmp;
    auto path = tmp.path / "ana-anahtar";
    SecretboxProtector p({std::make_shared<KeyFileStore>(path)});
    auto blob = p.protect(bytes("x"));
    ASSERT_TRUE(blob);
    // Something that opens but cannot be read as a file (works for root too).
    fs::rename(path, tmp.path / "saved");
    // Opening a directory for reading succeeds on Linux and the read then fails with EISDIR, the
    // system error expected below.
    fs::create_directory(path);
    auto r = p.unprotect(*blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtectErrorKind::Io);
    EXPECT_EQ(r.error().os_error, std::errc::is_a_directory);
    // Sealing must fail too. Making a new key because the old one cannot be read just now would
    // leave earlier blobs without their key.
    auto made = p.protect(bytes("y"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ProtectErrorKind::Io);
    EXPECT_TRUE(fs::is_directory(path));
    // remove refuses a folder that is not empty, so this step also fails if the store left
    // something inside.
    fs::remove(path);
    fs::rename(tmp.path / "saved", path);
    EXPECT_TRUE(p.unprotect(*blob));
}

TEST(SecretServiceStore, WithoutASessionBusItIsUnreachableAndAnIoError) {
    // A bus address that cannot exist: libsecret fails to connect, and that must not read as
    // a damaged blob.
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The text is copied because setenv may invalidate the pointer from getenv; afterwards the
    // pointer serves just as a flag for whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ryn-test-bus", 1);
    SecretServiceStore store;
    EXPECT_FALSE(store.reachable());
    auto r = store.load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtectErrorKind::Io);

    SecretboxProtector protector({std::make_shared<SecretServiceStore>()});
    // The version and tag are valid and the length is 46 bytes, so the blob gets as far as asking
    // its store for the key, and the store's failure decides the kind.
    std::vector<std::uint8_t> blob(2 + 24 + 16 + 4, 0);
    blob[0] = kBlobVersion;
    blob[1] = kTagSecretService;
    auto u = protector.unprotect(blob);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, ProtectErrorKind::Io);
    if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(DefaultKeyFile, LiesOutsideTheDataFolder) {
    auto p = default_key_file_path();
    EXPECT_EQ(p.filename(), "ana-anahtar");
    EXPECT_EQ(p.string().find("/.local/share/T-VANO/"), std::string::npos);
}

TEST(PrivateDirs, MakesMissingFoldersPrivateAndLeavesExistingOnes) {
    TempDir tmp;
    ::chmod(tmp.path.c_str(), 0755);
    auto deep = tmp.path / "x" / "y";
    EXPECT_FALSE(make_private_dirs(deep));
    EXPECT_EQ(mode_of(deep), 0700u);
    // mkdtemp makes the folder 0700, so it was widened to 0755 first: otherwise a wrongly changed
    // mode could not be noticed.
    EXPECT_EQ(mode_of(tmp.path), 0755u);
    EXPECT_FALSE(sync_dir(deep));
    std::ofstream(tmp.path / "file") << "x";
    // A true value is an error here. The path runs through a regular file, so no folder can be
    // made below it.
    EXPECT_TRUE(make_private_dirs(tmp.path / "file" / "z"));
}

TEST(UserProtector, WithoutASessionBusUsesTheKeyFileOutsideTheDataFolder) {
    TempDir tmp;
    // Sets a variable, or removes it when the value is null, and puts the former state back at
    // scope exit. The optional keeps a variable that was empty apart from one that was not set.
    struct Env {
        std::string name;
        std::optional<std::string> old;
        Env(const char* n, const char* value) : name(n) {
            if (const char* o = std::getenv(n)) old = o;
            if (value) ::setenv(n, value, 1);
            else ::unsetenv(n);
        }
        ~Env() {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    };
    Env bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // D-Bus clients may look for a bus socket under this folder when no address is set, so
    // removing the address alone would not be enough.
    Env run("XDG_RUNTIME_DIR", nullptr);
    Env cfg("XDG_CONFIG_HOME", tmp.path.c_str());

    auto protector = make_user_protector();
    auto blob = protector->protect(bytes("anahtar"));
    ASSERT_TRUE(blob) << blob.error().message;
    EXPECT_EQ((*blob)[1], kTagKeyFile);
    auto key_file = tmp.path / "T-VANO-koruma" / "ana-anahtar";
    EXPECT_EQ(fs::file_size(key_file), kMasterKeySize);
    EXPECT_EQ(mode_of(key_file), 0600u);
    // A second protector has to find the key through the file, as after a restart of the program.
    auto plain = make_user_protector()->unprotect(*blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->copy_out(), bytes("anahtar"));
}
