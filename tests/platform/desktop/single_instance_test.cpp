/*
 * Plays several launches inside one process against temporary folders. The first claim on a folder
 * yields the primary; a later claim yields no primary but forwards its arguments and working
 * folder, and learns the display the primary listens with. Destroying the primary frees the folder
 * for the next claim. The folder tests steer instance_folder through XDG_RUNTIME_DIR, which is
 * shared by the whole process, so each sets or unsets it before calling.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/desktop/single_instance.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::platform::desktop;

TEST(SingleInstance, SecondLaunchForwardsArgumentsAndFolder) {
    ryn::testing::TempDir dir;
    auto first = InstanceClaim::claim(dir.path(), {{"t-vano"}, "/"});
    ASSERT_TRUE(first.primary) << first.error;

    std::mutex m;
    std::condition_variable cv;
    std::vector<ForwardedLaunch> got;
    // The test waits while the handler is called from elsewhere, so got is touched only with m
    // held, here and in the checks below.
    first.primary->listen(":7", [&](ForwardedLaunch l) {
        std::lock_guard lock(m);
        got.push_back(std::move(l));
        cv.notify_all();
    });

    // A space, non-ASCII letters and an empty last argument: forwarding that splits on blanks or
    // drops empty entries fails the comparison below.
    const ForwardedLaunch launch{{"t-vano", "--bir", "iki üç", ""}, "/srv/çalışma"};
    auto second = InstanceClaim::claim(dir.path(), launch);
    EXPECT_FALSE(second.primary);
    EXPECT_TRUE(second.forwarded) << second.error;
    EXPECT_EQ(second.running_display, ":7");
    std::unique_lock lock(m);
    // The predicate covers a launch that arrived before the wait began: got is then filled already
    // and the wait returns at once, with m held.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, launch.args);
    EXPECT_EQ(got[0].working_dir, launch.working_dir);
    // With m still held, a handler waiting for it could not finish while the primary is being
    // destroyed.
    lock.unlock();

    // Once the first instance is gone, the next launch becomes the instance.
    first.primary.reset();
    auto third = InstanceClaim::claim(dir.path(), launch);
    EXPECT_TRUE(third.primary) << third.error;
}

// What the instance made (lock, socket, folder) goes when it ends; the next launch makes them anew.
TEST(SingleInstance, EndingInstanceRemovesWhatItMade) {
    ryn::testing::TempDir dir;
    const auto folder = dir.path() / "T-VANO";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto first = InstanceClaim::claim(folder, {{"t-vano"}, "/"});
    ASSERT_TRUE(first.primary) << first.error;
    first.primary->listen("", [](ForwardedLaunch) {});
    EXPECT_TRUE(std::filesystem::exists(folder / "instance.lock"));
    EXPECT_TRUE(std::filesystem::exists(folder / "instance.sock"));
    auto second = InstanceClaim::claim(folder, {{"t-vano"}, "/"});
    EXPECT_TRUE(second.forwarded) << second.error;
    EXPECT_EQ(second.running_display, "");
    first.primary.reset();
    // The folder goes too, although the test made it and not the instance.
    EXPECT_FALSE(std::filesystem::exists(folder));

    auto next = InstanceClaim::claim(folder, {{"t-vano"}, "/"});
    ASSERT_TRUE(next.primary) << next.error;
    struct stat st {};
    // The claim had to create the folder again; the mask below drops the file type from st_mode
    // and leaves the permission bits.
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    next.primary.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The session's runtime folder when XDG_RUNTIME_DIR names one; a name that is set but names no
// usable folder is an error (never a quiet fall back to /tmp); only an unset one means /tmp.
TEST(SingleInstance, FolderFollowsXdgRuntimeDir) {
    ryn::testing::TempDir dir;
    const auto file = dir.path() / "dosya";
    { std::ofstream(file) << "x"; }
    std::string error;
    // Three unusable values: a regular file, a path that does not exist and a relative path.
    for (const std::string& bad : {file.string(), (dir.path() / "yok").string(), std::string("goreli/yol")}) {
        ::setenv("XDG_RUNTIME_DIR", bad.c_str(), 1);
        error.clear();
        EXPECT_FALSE(instance_folder(error)) << bad;
        EXPECT_NE(error.find("XDG_RUNTIME_DIR"), std::string::npos) << error;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto fallback = std::filesystem::path("/tmp") / ("T-VANO-" + std::to_string(::getuid()));
    // Remembered so that the clean-up leaves alone a folder that was there before the test.
    const bool was_there = std::filesystem::exists(fallback);
    auto made = instance_folder(error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(*made, fallback);
    if (!was_there) ::rmdir(fallback.c_str());
}

TEST(SingleInstance, FolderMustBePrivate) {
    ryn::testing::TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    std::string error;
    auto made = instance_folder(error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(*made, dir.path() / "T-VANO");
    ::chmod(made->c_str(), 0755);
    EXPECT_FALSE(instance_folder(error));
    EXPECT_FALSE(error.empty());
    std::filesystem::remove(*made);
    // A link in the folder's place is refused too, even though it leads to an existing directory.
    std::filesystem::create_directory_symlink("/tmp", *made);
    EXPECT_FALSE(instance_folder(error));
}

}  // namespace
