#include "base/durable_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/recording_disk.hpp"
#include "testing/temp_dir.hpp"

namespace ryn::base {
namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

struct Folder {
    ryn::testing::TempDir dir;
    std::filesystem::path real = std::filesystem::canonical(dir.path());
    std::filesystem::path file = real / "ayarlar.json";
    std::string tmp = file.string() + ".tmp";
    ryn::testing::RecordingDisk disk;
    std::shared_ptr<const DiskCalls> calls = disk.calls();
};

// The new bytes are on the disk before they take the name, and the name is on the disk after:
// a crash at any point leaves the old whole file or the new whole file, never a torn or empty one,
// and a power cut after the write cannot bring the old one back.
TEST(DurableWrite, TheNewFileIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
    Folder f;
    ASSERT_TRUE(write_file_durably(f.file, std::string_view("eski"), {0600, true, f.calls.get()}));
    ASSERT_TRUE(write_file_durably(f.file, std::string_view("yeni"), {0600, true, f.calls.get()}));
    const std::vector<std::string> once{"flush " + f.tmp, "rename " + f.tmp + " -> " + f.file.string(),
                                        "flush folder " + f.real.string()};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(f.disk.steps(), twice);
    EXPECT_EQ(read_all(f.file), "yeni");
    EXPECT_FALSE(std::filesystem::exists(f.tmp));
}

// A failed step leaves the old file whole and no temporary file behind; a failed flush of the
// folder comes after the rename and is reported, not passed over as success.
TEST(DurableWrite, AFailedStepIsReportedAndLeavesTheOldFileWhole) {
    {
        SCOPED_TRACE("the file's flush fails");
        Folder f;
        ASSERT_TRUE(write_file_durably(f.file, std::string_view("eski")));
        f.disk.fail_file_flush(EIO);
        auto r = write_file_durably(f.file, std::string_view("yeni"), {0600, true, f.calls.get()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().value(), EIO);
        EXPECT_EQ(read_all(f.file), "eski");
        EXPECT_FALSE(std::filesystem::exists(f.tmp));
        EXPECT_EQ(f.disk.steps(), std::vector<std::string>{"flush " + f.tmp});
    }
    {
        SCOPED_TRACE("the folder's flush fails");
        Folder f;
        f.disk.fail_folder_flush(EIO);
        auto r = write_file_durably(f.file, std::string_view("yeni"), {0600, true, f.calls.get()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().value(), EIO);
        EXPECT_EQ(read_all(f.file), "yeni");
    }
    {
        SCOPED_TRACE("a file that must not be overwritten exists");
        Folder f;
        ASSERT_TRUE(write_file_durably(f.file, std::string_view("eski")));
        auto r = write_file_durably(f.file, std::string_view("yeni"), {0600, false, f.calls.get()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().value(), EEXIST);
        EXPECT_EQ(read_all(f.file), "eski");
        EXPECT_FALSE(std::filesystem::exists(f.tmp));
    }
}

// The mode asked for holds even when a leftover temporary file of another mode is reused.
TEST(DurableWrite, TheNewFileHasTheModeAskedForWhateverWasLeftOver) {
    for (const unsigned mode : {0600u, 0644u}) {
        SCOPED_TRACE(mode);
        Folder f;
        { std::ofstream(f.tmp) << "artık"; }
        std::filesystem::permissions(f.tmp, std::filesystem::perms(mode == 0600 ? 0666 : 0600));
        ASSERT_TRUE(write_file_durably(f.file, std::string_view("yeni"), {mode, true, nullptr}));
        EXPECT_EQ(mode_of(f.file), mode);
        EXPECT_EQ(read_all(f.file), "yeni");
    }
}

// A finished download moved into place: its name is on the disk once the move returns.
TEST(DurableWrite, AMoveFlushesTheFolderAfterTheRename) {
    Folder f;
    const auto part = f.real / "paket.deb.part";
    const auto done = f.real / "paket.deb";
    { std::ofstream(part) << "paket"; }
    ASSERT_TRUE(move_durably(part, done, f.calls.get()));
    EXPECT_EQ(f.disk.steps(), (std::vector<std::string>{"rename " + part.string() + " -> " + done.string(),
                                                         "flush folder " + f.real.string()}));
    EXPECT_EQ(read_all(done), "paket");
}

}  // namespace
}  // namespace ryn::base
