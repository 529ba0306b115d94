#include "base/durable_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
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

std::string settings_line(int i) { return "satır " + std::to_string(i) + ": ayarlar ve anahtarlar\n"; }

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

// The disk may take fewer bytes than offered (a full disk, a signal) or none before a signal
// (EINTR): the write goes on from where it stopped until every byte is in, and only then does the
// file take its name. A disk that takes nothing at all fails the write and leaves the old file.
TEST(DurableWrite, ShortAndInterruptedWritesGoOnUntilEveryByteIsIn) {
    struct Case {
        const char* name;
        std::size_t most;         // bytes the disk takes per call at most (0: none)
        bool interrupt_each;      // each call that would write is first refused with EINTR once
        bool fails;
    };
    const Case cases[] = {
        {"a short write of 7 bytes at a time", 7, false, false},
        {"a single byte at a time", 1, false, false},
        {"EINTR before each write", std::numeric_limits<std::size_t>::max(), true, false},
        {"EINTR and short writes together", 5, true, false},
        {"a disk that takes nothing", 0, false, true},
    };
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += settings_line(i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        ASSERT_TRUE(write_file_durably(f.file, std::string_view("eski")));
        std::size_t calls = 0;
        bool interrupted = false;
        auto disk = *f.calls;
        disk.write = [&](int fd, const void* data, std::size_t n) -> ssize_t {
            ++calls;
            if (c.interrupt_each && !interrupted) {
                interrupted = true;
                errno = EINTR;
                return -1;
            }
            interrupted = false;
            return ::write(fd, data, std::min(n, c.most));
        };
        auto r = write_file_durably(f.file, bytes, {0600, true, &disk});
        if (c.fails) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().value(), EIO);
            EXPECT_EQ(read_all(f.file), "eski");
            EXPECT_FALSE(std::filesystem::exists(f.tmp));
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        const std::string written = read_all(f.file);
        EXPECT_EQ(written.size(), bytes.size());
        EXPECT_TRUE(written == bytes);
        EXPECT_FALSE(std::filesystem::exists(f.tmp));
        EXPECT_GT(calls, 1u);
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
