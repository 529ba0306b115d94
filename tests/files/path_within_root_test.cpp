/*
 * Checks that a path counts as inside a root only by whole components, and that an open file is
 * judged by where it really lies. The first test compares plain strings; the second builds two
 * sibling folders in a temporary directory and asks about open descriptors.
 */
#include "files/path_within_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ryn::files {
namespace {

namespace fs = std::filesystem;

TEST(PathWithinRoot, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* root;
        bool within;
    };
    // "paylasim2" begins with the text "paylasim" but is another folder, so a bare prefix
    // comparison would fail the third row. An empty path or root matches nothing here.
    const Case cases[] = {
        {"/home/a/paylasim", "/home/a/paylasim", true},
        {"/home/a/paylasim/f", "/home/a/paylasim", true},
        {"/home/a/paylasim2/f", "/home/a/paylasim", false},
        {"/home/a/pay", "/home/a/paylasim", false},
        {"/etc/passwd", "/", true},
        {"", "/home/a", false},
        {"/home/a", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_within_root(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(PathWithinRoot, AnOpenFileIsJudgedByThePathTheKernelReports) {
    char tmpl[] = "/tmp/ryn-within-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    fs::create_directory(root / "paylasim");
    fs::create_directory(root / "paylasim2");
    std::ofstream(root / "paylasim2" / "f") << "x";
    std::ofstream(root / "paylasim" / "g") << "x";
    // A link inside the share that leads out of it: the file opened through it is outside.
    fs::create_symlink(root / "paylasim2" / "f", root / "paylasim" / "link");
    const int f = ::open((root / "paylasim2" / "f").c_str(), O_RDONLY);
    const int g = ::open((root / "paylasim" / "g").c_str(), O_RDONLY);
    // open follows the link, so this descriptor refers to paylasim2/f although the path used lies
    // in paylasim.
    const int l = ::open((root / "paylasim" / "link").c_str(), O_RDONLY);
    EXPECT_FALSE(file_is_within_root(f, (root / "paylasim").string()));
    EXPECT_TRUE(file_is_within_root(g, (root / "paylasim").string()));
    EXPECT_FALSE(file_is_within_root(l, (root / "paylasim").string()));
    // The root "/" would hold any absolute path, so the refusal can only come from the bad
    // descriptor.
    EXPECT_FALSE(file_is_within_root(-1, "/"));
    ::close(f);
    ::close(g);
    ::close(l);
    EXPECT_EQ(canonical_path((root / "paylasim" / "link").string()), (root / "paylasim2" / "f").string());
    EXPECT_FALSE(canonical_path((root / "yok").string()));
    fs::remove_all(root);
}

}  // namespace
}  // namespace ryn::files
