#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "files/aligned_buffer.hpp"
#include "files/received_file.hpp"
#include "testing/recording_disk.hpp"
#include "testing/x11/x_required.hpp"

namespace ryn::files {
namespace {

namespace fs = std::filesystem;

class ReceivedFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ryn-received-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }
    std::vector<std::string> listing(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static void touch(const fs::path& p, std::string_view content = "old") { std::ofstream(p) << content; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path root;
};

FreeSpaceProbe fixed_free(std::optional<std::uint64_t> bytes) {
    return [bytes](int) { return bytes; };
}

TEST_F(ReceivedFile, PartFileIsCreatedInAMissingFolderUnderAHiddenName) {
    const auto dest = root / "a" / "b";
    auto part = create_part_file(dest.string(), "rapor.pdf", 10, fixed_free(std::nullopt));
    ASSERT_TRUE(part);
    EXPECT_TRUE(std::regex_match(part->part_name(), std::regex(R"(rapor\.pdf\.[0-9a-f]{16}\.ryn-part)")));
    EXPECT_EQ(listing(dest), std::vector<std::string>{part->part_name()});
    struct stat st {};
    ASSERT_EQ(::stat((dest / part->part_name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

struct ReserveCase {
    std::uint64_t size;
    std::optional<std::uint64_t> free;
    bool no_space;
};

TEST_F(ReceivedFile, ReserveOf200MiBAboveTheAnnouncedSize) {
    const std::uint64_t reserve = 209715200;
    const std::vector<ReserveCase> cases = {
        {1000, reserve + 999, true},
        {1000, reserve + 1000, false},
        {UINT64_MAX - 5, UINT64_MAX - 1, true},  // the sum saturates
        {900ull << 20, 1ull << 30, true},
        {824ull << 20, 1ull << 30, false},
        {UINT64_MAX, std::nullopt, false},  // unknown free space: no check
    };
    for (const auto& c : cases) {
        auto part = create_part_file((root / "in").string(), "f", c.size, fixed_free(c.free));
        if (c.no_space) {
            ASSERT_FALSE(part);
            EXPECT_EQ(part.error().kind, PartFileError::Kind::NoSpace);
            EXPECT_EQ(part.error().needed, c.size > UINT64_MAX - reserve ? UINT64_MAX : c.size + reserve);
            EXPECT_EQ(part.error().available, *c.free);
        } else {
            EXPECT_TRUE(part);
        }
    }
    EXPECT_TRUE(listing(root / "in").empty()) << "a dropped part file is deleted";
}

// A 95 MB download with 250 MB free is refused: the user reads both figures and the reserve that
// makes the difference, in the units the file manager shows.
TEST_F(ReceivedFile, NoSpaceTextSaysWhatIsNeededAndWhatIsFree) {
    auto part = create_part_file((root / "in").string(), "f", 95000000, fixed_free(250000000));
    ASSERT_FALSE(part);
    EXPECT_EQ(no_space_text("Bu bilgisayarda yeterli boş yer yok.", part.error()),
              "Bu bilgisayarda yeterli boş yer yok. Gereken: 304,7 MB (dosya 95,0 MB ve boş kalması gereken 209,7 MB), "
              "boş olan: 250,0 MB.");
}

TEST_F(ReceivedFile, FinishMarksAndMovesToAFreeNameWithoutReplacing) {
    touch(root / "rapor.pdf");
    touch(root / "rapor (1).pdf");
    auto part = create_part_file(root.string(), "rapor.pdf", 3, fixed_free(std::nullopt));
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write(std::vector<std::uint8_t>{'n', 'e', 'w'}));
    ASSERT_TRUE(part->sync());
    auto final_path = part->finish("rapor.pdf");
    ASSERT_TRUE(final_path) << final_path.error();
    EXPECT_EQ(*final_path, (root / "rapor (2).pdf").string());
    EXPECT_EQ(read(root / "rapor.pdf"), "old");
    EXPECT_EQ(read(root / "rapor (1).pdf"), "old");
    EXPECT_EQ(read(root / "rapor (2).pdf"), "new");
    EXPECT_EQ(listing(root), (std::vector<std::string>{"rapor (1).pdf", "rapor (2).pdf", "rapor.pdf"}));
    char mark[64];
    const auto n = ::getxattr((root / "rapor (2).pdf").c_str(), std::string(kZoneAttribute).c_str(), mark, sizeof mark);
    if (n >= 0) {
        EXPECT_EQ(std::string(mark, static_cast<std::size_t>(n)), kZoneMark);
    } else {
        EXPECT_TRUE(errno == ENOTSUP || errno == ENODATA) << "file systems without user attributes keep no mark";
    }
}

// Writes that may go past the page cache: whole blocks from a block boundary go directly, and the
// first piece that is not one (a short tail, memory or a file position off the boundary) moves
// the file to the ordinary path for good. Whichever path each piece took, the file holds every
// byte in order. (A file system without direct writes takes the ordinary path throughout.)
TEST_F(ReceivedFile, DirectWritesKeepEveryByteInOrder) {
    struct Piece {
        std::size_t offset;  // into an aligned source buffer
        std::size_t length;
    };
    const std::size_t block = kDirectAlignment;
    const std::vector<std::pair<std::string, std::vector<Piece>>> cases = {
        {"whole blocks only", {{0, 4 * block}, {0, block}}},
        {"whole blocks then a short tail", {{0, 2 * block}, {0, 100}}},
        {"blocks and a tail in one piece", {{0, 3 * block + 17}}},
        {"a tail, then whole blocks off the file's boundary", {{0, 100}, {0, 2 * block}}},
        {"memory off the boundary", {{1, 2 * block}, {0, block}}},
        {"empty piece between blocks", {{0, block}, {0, 0}, {0, block}}},
    };
    AlignedBuffer source(8 * block);
    for (std::size_t i = 0; i < source.size(); ++i) source.data()[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    for (const auto& [what, pieces] : cases) {
        auto part = create_part_file(root.string(), "direct.bin", 0, fixed_free(std::nullopt));
        ASSERT_TRUE(part) << what;
        (void)part->write_directly();
        std::string expected;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const auto [offset, length] = pieces[k];
            // Each piece differs from the one before, so a piece written twice or out of place shows.
            source.data()[offset] = static_cast<std::uint8_t>(k + 1);
            ASSERT_TRUE(part->write(std::span<const std::uint8_t>(source.data() + offset, length))) << what;
            expected.append(reinterpret_cast<const char*>(source.data() + offset), length);
        }
        ASSERT_TRUE(part->sync()) << what;
        auto final_path = part->finish("direct.bin");
        ASSERT_TRUE(final_path) << what;
        EXPECT_EQ(read(*final_path), expected) << what;
        fs::remove(*final_path);
    }
}

// A device whose blocks are larger than ours refuses a direct write with EINVAL, possibly only
// after others went through: that write and every later one take the ordinary path, and the file
// holds every byte in order.
TEST_F(ReceivedFile, ADirectWriteRefusedAfterOthersWentThroughGoesOnThroughTheCache) {
    const std::size_t block = kDirectAlignment;
    AlignedBuffer source(8 * block);
    // No two blocks alike, so a block written twice or in the wrong place shows.
    for (std::size_t i = 0; i < source.size(); ++i) source.data()[i] = static_cast<std::uint8_t>((i >> 2) ^ (i >> 12) ^ (i * 131));
    testing::RecordingDisk disk;
    disk.refuse_direct_writes_after(2);
    auto part = create_part_file(root.string(), "refused.bin", 0, fixed_free(std::nullopt), {}, disk.calls());
    ASSERT_TRUE(part);
    if (!part->write_directly()) {
        if (testing::running_in_ci()) FAIL() << "needed under CI (CI=true): direct writes in " << root;
        GTEST_SKIP() << "no direct writes in " << root;
    }
    for (std::size_t at = 0; at < source.size(); at += 2 * block) {
        ASSERT_TRUE(part->write(std::span<const std::uint8_t>(source.data() + at, 2 * block))) << at;
    }
    EXPECT_EQ(disk.direct_writes(), 2u);
    EXPECT_EQ(disk.refused_direct_writes(), 1u) << "the file left the direct path at the first refusal";
    ASSERT_TRUE(part->sync());
    auto final_path = part->finish("refused.bin");
    ASSERT_TRUE(final_path);
    EXPECT_EQ(read(*final_path), std::string(reinterpret_cast<const char*>(source.data()), source.size()));
}

// A folder that cannot be flushed after the move fails the file, which leaves its final name, and
// the cause reads in Turkish like every other system error the user sees.
TEST_F(ReceivedFile, AFailedFolderFlushFailsInTurkishAndLeavesNoFile) {
    const struct {
        int error;
        const char* text;
    } cases[] = {
        {ENOSPC, "diskte boş yer kalmadı"},
        {EROFS, "disk yalnızca okunabilir"},
        {EDQUOT, "disk kotanız doldu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto folder = root / std::to_string(c.error);
        testing::RecordingDisk disk;
        disk.fail_folder_flush(c.error);
        auto part = create_part_file(folder.string(), "rapor.pdf", 3, fixed_free(std::nullopt), {}, disk.calls());
        ASSERT_TRUE(part);
        ASSERT_TRUE(part->write(std::vector<std::uint8_t>{'n', 'e', 'w'}));
        ASSERT_TRUE(part->sync());
        auto final_path = part->finish("rapor.pdf");
        ASSERT_FALSE(final_path);
        EXPECT_EQ(final_path.error(), c.text);
        EXPECT_TRUE(listing(folder).empty());
    }
}

TEST_F(ReceivedFile, NumberedNames) {
    EXPECT_EQ(numbered_name("rapor.pdf", 1), "rapor (1).pdf");
    EXPECT_EQ(numbered_name("arsiv.tar.gz", 1), "arsiv.tar (1).gz");
    EXPECT_EQ(numbered_name("README", 1), "README (1)");
    EXPECT_EQ(numbered_name(".profile", 1), ".profile (1)");
    EXPECT_EQ(numbered_name("x.", 2), "x. (2)");
}

TEST_F(ReceivedFile, ExistingLinkAtTheTargetNameIsNeverReplacedOrFollowed) {
    const auto outside = root / "outside.txt";
    touch(outside, "keep");
    fs::create_directory(root / "in");
    fs::create_symlink(outside, root / "in" / "a.txt");
    auto part = create_part_file((root / "in").string(), "a.txt", 0, fixed_free(std::nullopt));
    ASSERT_TRUE(part);
    auto final_path = part->finish("a.txt");
    ASSERT_TRUE(final_path);
    EXPECT_EQ(*final_path, (root / "in" / "a (1).txt").string());
    EXPECT_EQ(read(outside), "keep");
    EXPECT_TRUE(fs::is_symlink(root / "in" / "a.txt"));
}

TEST_F(ReceivedFile, AllNamesTakenFailsAndRemovesThePartFile) {
    fs::create_directory(root / "in");
    touch(root / "in" / "x");
    for (unsigned n = 1; n <= 9999; ++n) touch(root / "in" / numbered_name("x", n), "");
    auto part = create_part_file((root / "in").string(), "x", 0, fixed_free(std::nullopt));
    ASSERT_TRUE(part);
    const auto part_name = part->part_name();
    auto final_path = part->finish("x");
    ASSERT_FALSE(final_path);
    EXPECT_EQ(final_path.error(), "boş ad bulunamadı");
    EXPECT_FALSE(fs::exists(root / "in" / part_name));
}

TEST_F(ReceivedFile, LongNamesFitTheLocalLimit) {
    const std::string stem(300, 'a');
    const auto fitted = fit_local_name(stem + ".pdf");
    EXPECT_LE(fitted.size() + 26 + 7, 255u);
    EXPECT_TRUE(fitted.ends_with(".pdf"));
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";  // 3-byte euro sign
    const auto cut = fit_local_name(wide);
    EXPECT_EQ(cut.size() % 3, 0u);
    EXPECT_EQ(fit_local_name("short.txt"), "short.txt");
    auto part = create_part_file(root.string(), fit_local_name(stem + ".pdf"), 0, fixed_free(std::nullopt));
    ASSERT_TRUE(part);
    auto moved = part->finish(fit_local_name(stem + ".pdf"));
    EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace ryn::files
