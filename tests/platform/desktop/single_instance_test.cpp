#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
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
    first.primary->listen([&](ForwardedLaunch l) {
        std::lock_guard lock(m);
        got.push_back(std::move(l));
        cv.notify_all();
    });

    const ForwardedLaunch launch{{"t-vano", "--bir", "iki üç", ""}, "/srv/çalışma"};
    auto second = InstanceClaim::claim(dir.path(), launch);
    EXPECT_FALSE(second.primary);
    EXPECT_TRUE(second.forwarded) << second.error;
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, launch.args);
    EXPECT_EQ(got[0].working_dir, launch.working_dir);
    lock.unlock();

    // Once the first instance is gone, the next launch becomes the instance.
    first.primary.reset();
    auto third = InstanceClaim::claim(dir.path(), launch);
    EXPECT_TRUE(third.primary) << third.error;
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
    std::filesystem::create_directory_symlink("/tmp", *made);
    EXPECT_FALSE(instance_folder(error));
}

}  // namespace
