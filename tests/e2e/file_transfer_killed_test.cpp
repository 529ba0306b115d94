// A file transfer between two processes over loopback, one of them ended with SIGKILL in the
// middle: the side that survives cleans up after itself, and the side that was killed leaves at
// most its part file. No file ever appears under its final name half written.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/process/line_process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryn::testing::Process;

constexpr std::uint64_t kFileSize = 256u << 20;
constexpr std::uint64_t kKillAfter = 32u << 20;

void make_sparse_file(const fs::path& p, std::uint64_t size) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the viewer's lines until its progress shows at least `bytes` moved; false when the
// transfer ended first or nothing came.
bool progress_reaches(Process& viewer, std::uint64_t bytes) {
    while (auto line = viewer.line(30s)) {
        if (line->rfind("done", 0) == 0) return false;
        if (line->rfind("progress ", 0) != 0) continue;
        if (std::stoull(line->substr(9)) >= bytes) return true;
    }
    return false;
}

// The folder holds exactly one part file of `name` ("name.<16 hex>.ryn-part") and nothing else.
void expect_only_part_file(const fs::path& dir, const std::string& name) {
    const auto names = names_in(dir);
    ASSERT_EQ(names.size(), 1u) << dir;
    const std::string& part = names[0];
    EXPECT_EQ(part.size(), name.size() + 1 + 16 + 9) << part;
    EXPECT_EQ(part.rfind(name + ".", 0), 0u) << part;
    EXPECT_TRUE(part.ends_with(".ryn-part")) << part;
    EXPECT_LT(fs::file_size(dir / part), kFileSize) << "the part file holds what had arrived";
}

struct Case {
    std::string what;
    bool upload;
    bool kill_host;
};

TEST(FileTransferKilledMidWay, OnlyPartFilesAreLeftAndTheSurvivorCleansUp) {
    const std::vector<Case> cases = {
        {"download, receiving viewer killed", false, false},
        {"download, sending host killed", false, true},
        {"upload, receiving host killed", true, true},
        {"upload, sending viewer killed", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ryn::testing::TempDir tmp;
        const fs::path share = tmp.path() / "share";
        const fs::path incoming = share / "Gelen Dosyalar";
        const fs::path downloads = tmp.path() / "Downloads";
        const fs::path local = tmp.path() / "big.bin";
        fs::create_directories(share);
        if (c.upload) {
            make_sparse_file(local, kFileSize);
        } else {
            make_sparse_file(share / "big.bin", kFileSize);
        }

        Process host({RYN_FILE_PEER, "host", share.string()});
        auto port = host.until("port ");
        ASSERT_TRUE(port) << "host did not start";
        Process viewer({RYN_FILE_PEER, "viewer", port->substr(5), downloads.string(), c.upload ? "upload" : "download",
                        c.upload ? local.string() : std::string("big.bin")});
        ASSERT_TRUE(viewer.until("connected")) << "viewer did not connect";
        ASSERT_TRUE(progress_reaches(viewer, kKillAfter)) << "the transfer did not get under way";

        if (c.kill_host) {
            host.kill_now();
            auto done = viewer.until("done ", 30s);
            ASSERT_TRUE(done) << "the viewer never learnt that the host is gone";
            EXPECT_EQ(done->rfind("done fail big.bin", 0), 0u) << *done;
            viewer.finish(0, 20s);
        } else {
            viewer.kill_now();
            EXPECT_TRUE(host.until("closed", 30s)) << "the host never learnt that the viewer is gone";
            host.finish(0, 20s);
        }

        const bool receiver_killed = c.upload == c.kill_host;
        const fs::path received_in = c.upload ? incoming : downloads;
        if (receiver_killed) {
            expect_only_part_file(received_in, "big.bin");
        } else {
            EXPECT_TRUE(names_in(received_in).empty()) << "the surviving receiver removes its part file";
        }
        // The sending side's file is untouched.
        EXPECT_EQ(fs::file_size(c.upload ? local : share / "big.bin"), kFileSize);
        EXPECT_EQ(names_in(share), c.upload ? std::vector<std::string>{"Gelen Dosyalar"} : std::vector<std::string>{"big.bin"});
    }
}

}  // namespace
