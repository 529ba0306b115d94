/*
 * Drives the device identity from a 32-byte seed to a protected file and back, against real
 * temporary folders. A new key is encoded as PKCS#8, protected, written to a temporary file,
 * flushed and renamed over the key file, and then the folder is flushed; loading goes the other
 * way and stops at the first stage that fails. The kind of error steers what opening does: Corrupt
 * moves the file aside and makes a new key, while Io leaves the stored key alone so that a later
 * start can still use it. Fake key stores and scripted disk calls bring about the failures, and
 * each test works in its own folder.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "testing/fake_key_store.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"
#include "identity/key_file_sync.hpp"
#include "testing/recording_disk.hpp"
#include "testing/identity_fixtures.hpp"

namespace fs = std::filesystem;
using namespace ryn::identity;
using namespace ryn::testing;
using ryn::testing::FakeKeyStore;
using ryn::testing::fake_protector;
using ryn::platform::protect::SecretboxProtector;

namespace {

// A file that cannot be opened reads as an empty vector, the same as a zero-length file, so a
// caller notices a missing file only through the comparison it makes.
std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncation drops the old content first, so an empty span leaves a zero-length file in place. The
// stream closes on return, so the next read sees all the bytes.
void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
    struct Case {
        const char* seed;
        const char* pub;
        const char* msg;
        const char* sig;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        auto id = DeviceIdentity::from_seed(array_from_hex<32>(c.seed));
        EXPECT_EQ(to_hex(id.public_key()), c.pub);
        auto msg = from_hex(c.msg);
        // Ed25519 signing uses no randomness, so the whole signature can be compared with a fixed
        // text.
        EXPECT_EQ(to_hex(id.sign(msg)), c.sig);
        // The seed has to come back unchanged, because it is the private part that the PKCS#8 form
        // stores.
        EXPECT_EQ(to_hex(id.seed().span()), c.seed);
    }
}

TEST(Pkcs8, EncodesTheFixedLayoutAndDecodesBack) {
    auto id = DeviceIdentity::from_seed(array_from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    auto der = encode_identity_pkcs8(id);
    // 83 = 16 bytes of header, 32 of seed, 3 of header for the public key and 32 of public key.
    // The outer length byte 0x51 is 81, which leaves out its own two bytes.
    ASSERT_EQ(der.size(), 83u);
    // The parts in order: version 1 (020101), the Ed25519 algorithm (300506032b6570), the seed in
    // two nested octet strings (0422 0420), then the public key under 8121 with 00 for no unused
    // bits. 0x21 is 33, the 00 byte and the 32 key bytes.
    EXPECT_EQ(to_hex(der.span()),
              "3051020101300506032b657004220420"
              "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
              "812100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto back = decode_identity_pkcs8(der.span());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_key(), id.public_key());
}

TEST(Pkcs8, DecoderAcceptsVersionZeroAndRefusesFaults) {
    const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    const std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    // Version 0 carries no public key, so the decoder has to derive it from the seed. The length
    // byte 0x2e is 46, and 46 + 2 gives the 48 bytes checked next.
    auto v0 = from_hex("302e020100300506032b657004220420" + seed);
    ASSERT_EQ(v0.size(), 48u);
    auto r0 = decode_identity_pkcs8(v0);
    ASSERT_TRUE(r0) << r0.error();
    EXPECT_EQ(to_hex(r0->public_key()), pub);

    // A well-formed public key that belongs to another seed, so only a comparison with the key
    // derived from the seed can refuse it.
    std::string other_pub = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    // The outer length is adjusted wherever a row grows, as with 0x53 for the two added bytes of
    // the NULL. That way a row is refused for the fault it names and not for a wrong total length.
    const std::string bad[] = {
        "3051020101300506032b657004220420" + seed + "812100" + other_pub,          // key does not match
        "3051020102300506032b657004220420" + seed + "812100" + pub,                // version 2
        "3051020101300506032b657104220420" + seed + "812100" + pub,                // X448 OID
        "302e020100300506032b65700421041f" + seed.substr(0, 62) + "00",            // 31-byte seed
        "3053020101300706032b65700500" "04220420" + seed + "812100" + pub,         // NULL parameters
        "3051020101300506032b657004220420" + seed + "812101" + pub,                // unused bits
        "302f020100300506032b657004220420" + seed + "00",                          // trailing byte inside
        "",
    };
    for (const auto& hex : bad) {
        auto r = decode_identity_pkcs8(from_hex(hex));
        EXPECT_FALSE(r) << hex;
    }
    // Here the outer length still says 46 bytes, so the extra 00 lies after the sequence; the 302f
    // row above has it inside. Both places need their own check in a decoder.
    auto trailing = from_hex("302e020100300506032b657004220420" + seed + "00");
    EXPECT_FALSE(decode_identity_pkcs8(trailing));
}

TEST(KeyFile, CreateInAMissingFolderThenLoadGivesTheSameKey) {
    TempDir tmp;
    auto protector = fake_protector();
    // Neither of the two folder levels exists yet, so creating the key has to make the parent as
    // well.
    auto dir = tmp.path() / "a" / "T-VANO";
    auto file = dir / "kimlik.bin";
    auto made = create_device_identity(*protector, dir, file);
    ASSERT_TRUE(made) << describe_identity_error(made.error());
    // Folder and file are open to their owner only, whatever the protection of the content adds to
    // that.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(dir / "kimlik.bin.tmp"));
    auto loaded = load_device_identity(*protector, file);
    ASSERT_TRUE(loaded) << describe_identity_error(loaded.error());
    EXPECT_EQ(loaded->public_key(), made->public_key());
    // The file is the protected PKCS#8 form and nothing else.
    auto plain = protector->unprotect(read_file(file));
    ASSERT_TRUE(plain);
    // 83 bytes is the version 1 form, so new files are written with the public key included.
    EXPECT_EQ(plain->size(), 83u);
}

TEST(KeyFile, CreateReplacesAnOldKeyAndReusesALeftoverTemporaryFile) {
    TempDir tmp;
    auto protector = fake_protector();
    auto file = tmp.path() / "kimlik.bin";
    auto first = create_device_identity(*protector, tmp.path(), file);
    ASSERT_TRUE(first);
    {
        // The leftover is longer than a new blob and open to everybody. If it were reused without
        // being cut, the tail of x bytes would spoil the load below; if its mode were kept, the
        // 0600 check would fail.
        std::ofstream(tmp.path() / "kimlik.bin.tmp") << std::string(5000, 'x');
        fs::permissions(tmp.path() / "kimlik.bin.tmp", fs::perms::all);
    }
    auto second = create_device_identity(*protector, tmp.path(), file);
    ASSERT_TRUE(second);
    // Creating always makes a fresh key, even over a valid one. Keeping an existing key is the
    // part of open_device_identity.
    EXPECT_NE(IdentityInfo::from_public_key(first->public_key()).device_id,
              IdentityInfo::from_public_key(second->public_key()).device_id);
    EXPECT_FALSE(fs::exists(tmp.path() / "kimlik.bin.tmp"));
    EXPECT_EQ(mode_of(file), 0600u);
    auto loaded = load_device_identity(*protector, file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_key(), second->public_key());
}

TEST(KeyFile, LoadErrors) {
    TempDir tmp;
    auto protector = fake_protector();
    auto file = tmp.path() / "kimlik.bin";

    auto missing = load_device_identity(*protector, file);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IdentityErrorKind::Io);
    // rfind with position 0 tests for a prefix. The rest of the text comes from the system's error
    // and is left open.
    EXPECT_EQ(describe_identity_error(missing.error()).rfind("kimlik dosyası okunamadı: ", 0), 0u);

    // An empty file was found and read, so it counts as Corrupt and not as Io, with a detail of
    // its own.
    write_file(file, {});
    auto empty = load_device_identity(*protector, file);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, IdentityErrorKind::Corrupt);
    EXPECT_EQ(describe_identity_error(empty.error()),
              "kimlik çözülemiyor (DPAPI/anahtar bozuk olabilir): kimlik dosyası boş");

    // Random bytes get past the check for an empty file and fail when they are unprotected; the
    // detail compared below tells this stage apart from the decoder.
    std::vector<std::uint8_t> random(120);
    randombytes_buf(random.data(), random.size());
    write_file(file, random);
    auto garbage = load_device_identity(*protector, file);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, IdentityErrorKind::Corrupt);
    EXPECT_EQ(garbage.error().detail, "CryptUnprotectData hata 13");

    // A protected version-1 form whose public key belongs to another seed.
    auto mismatched = from_hex(
        "3051020101300506032b657004220420"
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
        "8121003d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    // This blob unprotects without error, so the refusal has to come from the PKCS#8 decoder, and
    // it must still be reported as Corrupt.
    write_file(file, *protector->protect(mismatched));
    auto bad_key = load_device_identity(*protector, file);
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().kind, IdentityErrorKind::Corrupt);

    // A protected version-0 form loads.
    auto v0 = from_hex("302e020100300506032b657004220420"
                       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    write_file(file, *protector->protect(v0));
    auto ok = load_device_identity(*protector, file);
    ASSERT_TRUE(ok);
    EXPECT_EQ(to_hex(ok->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(KeyFile, TamperedBlobReadsAsCorrupt) {
    TempDir tmp;
    auto protector = fake_protector();
    auto file = tmp.path() / "kimlik.bin";
    ASSERT_TRUE(create_device_identity(*protector, tmp.path(), file));
    auto bytes = read_file(file);
    // One bit changes and the length stays the same, so a check of the size alone would not
    // notice.
    bytes[bytes.size() / 2] ^= 0x80;
    write_file(file, bytes);
    auto r = load_device_identity(*protector, file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityErrorKind::Corrupt);
}

TEST(KeyFile, UnreachableStoreIsAnIoErrorAndTheFileIsKept) {
    TempDir tmp;
    // The test keeps its own hold on the store, so it can switch it off and on beneath a protector
    // that is already in use.
    auto store = std::make_shared<FakeKeyStore>();
    auto protector = fake_protector(store);
    auto made = open_device_identity(*protector, tmp.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(made);
    auto file = tmp.path() / "kimlik.bin";
    auto before = read_file(file);

    // Without the store nobody can tell whether the blob is good. Calling it Corrupt would move a
    // valid key aside and turn the device into a new one, so the answer must be Io.
    store->set_reachable(false);
    auto r = open_device_identity(*protector, tmp.path(), std::chrono::system_clock::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityErrorKind::Io);
    EXPECT_EQ(read_file(file), before);
    // A single entry means the key file alone: no temporary file and no copy moved aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);

    // Creating with no reachable store writes nothing at all.
    TempDir other;
    // The folder d must not appear either, which holds only if the key is protected before the
    // first change to the disk.
    auto c = create_device_identity(*protector, other.path() / "d", other.path() / "d" / "kimlik.bin");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, IdentityErrorKind::Io);
    EXPECT_FALSE(fs::exists(other.path() / "d"));

    store->set_reachable(true);
    auto again = open_device_identity(*protector, tmp.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity.public_key(), made->identity.public_key());
    EXPECT_FALSE(again->created);
}

TEST(KeyFile, OpenMovesADamagedFileAsideAndMakesANewKey) {
    TempDir tmp;
    auto protector = fake_protector();
    auto first = open_device_identity(*protector, tmp.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(first);
    // An empty folder is a normal first start: a key is created, but nothing was moved aside. The
    // two fields together let a caller tell this from a recovery.
    EXPECT_TRUE(first->created);
    EXPECT_FALSE(first->moved_to);

    auto file = tmp.path() / "kimlik.bin";
    auto bytes = read_file(file);
    bytes.back() ^= 1;
    write_file(file, bytes);

    // A fixed time makes the name of the moved file predictable: its suffix is the whole seconds
    // since the epoch.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1760000000));
    auto second = open_device_identity(*protector, tmp.path(), now);
    ASSERT_TRUE(second) << describe_identity_error(second.error());
    EXPECT_TRUE(second->created);
    ASSERT_TRUE(second->moved_to);
    EXPECT_EQ(*second->moved_to, tmp.path() / "kimlik.bin.bozuk-1760000000");
    EXPECT_EQ(read_file(*second->moved_to), bytes);
    // The open succeeded, so the error that made it replace the key is handed over in this field;
    // otherwise the caller would never learn of it.
    ASSERT_TRUE(second->damage);
    EXPECT_EQ(second->damage->kind, IdentityErrorKind::Corrupt);
    EXPECT_NE(second->identity.public_key(), first->identity.public_key());
    auto loaded = load_device_identity(*protector, file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_key(), second->identity.public_key());

    // A second damage in the same second never overwrites the first kept file.
    write_file(file, {});
    // The same time is passed again, so the name ending in 1760000000 is already taken and another
    // one has to be found.
    auto third = open_device_identity(*protector, tmp.path(), now);
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->moved_to);
    EXPECT_NE(*third->moved_to, *second->moved_to);
    EXPECT_EQ(read_file(*second->moved_to), bytes);
}

// A master key file of the wrong size takes the device key with it once: the next start finds
// a working master key and the renewed device key, instead of renewing and failing on every start.
TEST(KeyFile, ADamagedMasterKeyFileRenewsTheDeviceKeyOnce) {
    TempDir tmp;
    const auto master = tmp.path() / "koruma" / "ana-anahtar";
    // Each call builds a new protector and a new store, as a fresh start of the program would, so
    // only the files carry state from one open to the next.
    auto protector = [&] {
        return std::make_shared<SecretboxProtector>(std::vector<std::shared_ptr<ryn::platform::protect::MasterKeyStore>>{
            std::make_shared<ryn::platform::protect::KeyFileStore>(master)});
    };
    const auto data = tmp.path() / "veri";
    auto first = open_device_identity(*protector(), data, std::chrono::system_clock::now());
    ASSERT_TRUE(first) << describe_identity_error(first.error());
    // Seven bytes cannot be the master key, and the device key protected under the old one can no
    // longer be opened.
    write_file(master, std::vector<std::uint8_t>(7, 0x42));

    auto second = open_device_identity(*protector(), data, std::chrono::system_clock::now());
    ASSERT_TRUE(second) << describe_identity_error(second.error());
    EXPECT_TRUE(second->created);
    EXPECT_TRUE(second->moved_to);
    EXPECT_NE(second->identity.public_key(), first->identity.public_key());

    // This is the start that proves the repair lasted: nothing is created or moved, and the key is
    // the one from the second start.
    auto third = open_device_identity(*protector(), data, std::chrono::system_clock::now());
    ASSERT_TRUE(third) << describe_identity_error(third.error());
    EXPECT_FALSE(third->created);
    EXPECT_FALSE(third->moved_to);
    EXPECT_EQ(third->identity.public_key(), second->identity.public_key());
}

// The kind picks the opening words and the detail follows them unchanged.
TEST(KeyFile, ErrorTexts) {
    EXPECT_EQ(describe_identity_error({IdentityErrorKind::Key, "x", {}}), "anahtar üretilmedi/içe aktarılamadı: x");
    EXPECT_EQ(describe_identity_error({IdentityErrorKind::Corrupt, "y", {}}),
              "kimlik çözülemiyor (DPAPI/anahtar bozuk olabilir): y");
    EXPECT_EQ(describe_identity_error({IdentityErrorKind::Io, "z", {}}), "kimlik dosyası okunamadı: z");
}

namespace {

// Disk calls whose flush of a folder refuses the given call (1 = the first) with EIO and notes,
// at every such call, whether the key file and its temporary file were there.
struct ScriptedFolderSync {
    // Calls are counted from 1, so the default 0 matches none of them and lets every flush
    // through.
    int fail_call = 0;
    fs::path key_file;
    // The state is noted at the moment of the flush, because later steps may change which files
    // exist before the test can look.
    struct Call {
        fs::path folder;
        bool key_file_present;
        bool temporary_present;
    };
    std::vector<Call> calls;

    // The returned function holds a pointer to this object, so the object must stay alive and in
    // place for as long as the disk calls are used.
    ryn::base::DiskCalls fn() {
        ryn::base::DiskCalls disk;
        disk.fsync = [this](int fd) {
            struct stat st {};
            // Only folders are counted. Flushes of the key file itself go straight to the system
            // and do not shift the numbering.
            if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return ::fsync(fd);
            calls.push_back({ryn::testing::RecordingDisk::path_of(fd), fs::exists(key_file),
                             fs::exists(key_file.string() + ".tmp")});
            // The call is recorded before it is refused, so the failing one is in the list too.
            // With fail_call 2 the first flush makes the size 1 and goes through, and the second
            // makes it 2 and fails.
            if (static_cast<int>(calls.size()) == fail_call) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        return disk;
    }
};

}  // namespace

TEST(KeyFile, AFailingFolderSyncIsAnIoErrorAndKeepsTheOldFile) {
    enum class Start { good_key, damaged_key };
    struct Case {
        const char* what;
        Start start;
        bool open;      // open_device_identity, else create_device_identity
        int fail_call;  // which folder sync fails
        int calls;      // folder syncs made before the error
        bool new_key;   // a complete new key file is in place afterwards
    } cases[] = {
        // The new name is synced only once the rename is done; by then the key file holds the
        // complete new blob, never a torn one.
        {"create over a key", Start::good_key, false, 1, 1, true},
        // A damaged key moved aside whose new name may not survive a crash: nothing replaces it.
        {"open, sync after moving aside", Start::damaged_key, true, 1, 1, false},
        {"open, sync after the new key", Start::damaged_key, true, 2, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        auto protector = fake_protector();
        const auto file = tmp.path() / "kimlik.bin";
        // The first key is made with the ordinary disk calls, so its folder sync does not count
        // towards fail_call.
        auto old = create_device_identity(*protector, tmp.path(), file);
        ASSERT_TRUE(old);
        auto old_bytes = read_file(file);
        if (c.start == Start::damaged_key) {
            old_bytes.back() ^= 1;
            write_file(file, old_bytes);
        }
        const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1760000000));
        const auto aside = tmp.path() / "kimlik.bin.bozuk-1760000000";

        // A new recorder for each case starts with an empty list, and so with call number 1.
        ScriptedFolderSync sync{c.fail_call, file, {}};
        // Open and create return different result types, so each branch copies out what the shared
        // checks below need.
        IdentityErrorKind kind{};
        std::string text;
        if (c.open) {
            auto r = open_device_identity(*protector, tmp.path(), now, sync.fn());
            ASSERT_FALSE(r);
            kind = r.error().kind;
            text = describe_identity_error(r.error());
        } else {
            auto r = create_device_identity(*protector, tmp.path(), file, sync.fn());
            ASSERT_FALSE(r);
            kind = r.error().kind;
            text = describe_identity_error(r.error());
        }
        EXPECT_EQ(kind, IdentityErrorKind::Io);
        EXPECT_EQ(text, "kimlik dosyası okunamadı: " + std::make_error_code(std::errc::io_error).message());

        // The exact count shows that work stops at the failed sync: in the second case no new key
        // is attempted after it. It also makes sure the list is not empty before back() is used.
        ASSERT_EQ(static_cast<int>(sync.calls.size()), c.calls);
        for (const auto& call : sync.calls) {
            EXPECT_EQ(call.folder, fs::canonical(tmp.path()));
            EXPECT_FALSE(call.temporary_present);  // every sync follows its rename
        }
        // The last recorded call is the one that failed. After moving aside the key file is gone,
        // 0 new keys having been written; in the other cases the new one already has its name.
        EXPECT_EQ(sync.calls.back().key_file_present, c.new_key);

        if (c.start == Start::damaged_key) {
            EXPECT_EQ(read_file(aside), old_bytes);
        }
        EXPECT_FALSE(fs::exists(tmp.path() / "kimlik.bin.tmp"));
        if (c.new_key) {
            // An Io error here does not mean that nothing changed: the rename was done, and the
            // next load gives the new key, not the old one.
            auto loaded = load_device_identity(*protector, file);
            ASSERT_TRUE(loaded) << describe_identity_error(loaded.error());
            EXPECT_NE(loaded->public_key(), old->public_key());
        } else {
            // With no key file left, the damaged bytes survive only under the name they were moved
            // to.
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// The new key is on the disk before it takes the key file's name, and the name is on the disk
// after: a power cut right after a key was made must not bring the device back without one (or
// with a torn one, which would be moved aside and replaced by another key, a new device).
TEST(KeyFile, TheNewKeyIsFlushedBeforeItsRenameAndTheFolderAfter) {
    TempDir tmp;
    auto protector = fake_protector();
    // The steps are compared as text, so the path is resolved first in case the temporary folder
    // is reached through a link.
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path file = dir / "kimlik.bin";
    RecordingDisk disk;
    ASSERT_TRUE(create_device_identity(*protector, dir, file, *disk.calls()));
    // Comparing the whole list fixes the order and also refuses an extra or a missing step.
    EXPECT_EQ(disk.steps(), (std::vector<std::string>{"flush " + file.string() + ".tmp",
                                                       "rename " + file.string() + ".tmp -> " + file.string(),
                                                       "flush folder " + dir.string()}));
    // The recorded calls must have done their work as well, or there would be no file to load.
    EXPECT_TRUE(load_device_identity(*protector, file));
}
