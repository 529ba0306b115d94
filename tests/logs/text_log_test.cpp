/*
 * Checks the plain text log: UTC time formatting, the shape of a line, rotation into a ".1" file,
 * folder creation and writing from several threads. The tests write through log_line_in into a
 * temporary folder and then read the files back as raw bytes, so line ends and sizes are compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/text_log.hpp"
#include "logs/utc_time.hpp"
#include "testing/temp_dir.hpp"
#include "base/gcc_false_alarm.hpp"

namespace {

using ryn::logs::kLogRotateBytes;
using ryn::logs::log_line_in;

// Binary mode keeps line ends as they were written; text mode on Windows would hide a CR before
// the LF.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            // Marks a last line without its line feed, so a torn write fails the pattern in the
            // thread test instead of passing as a whole line.
            out.push_back(text.substr(start) + "<no LF>");
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(UtcTime, Table) {
    struct Case {
        std::int64_t seconds;
        const char* log_time;
        const char* stamp;
    };
    // The rows sit on edges: 2000 is a leap year although divisible by 100, and one second
    // separates 951868799 on 29 February from 1 March. For -1 the day must be rounded down, since
    // plain integer division gives day 0 instead of the day before.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00", "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29 00:00:00", "2000-02-29T00:00:00Z"},
        {951868799, "2000-02-29 23:59:59", "2000-02-29T23:59:59Z"},
        {951868800, "2000-03-01 00:00:00", "2000-03-01T00:00:00Z"},
        {1704067199, "2023-12-31 23:59:59", "2023-12-31T23:59:59Z"},
        {1704067200, "2024-01-01 00:00:00", "2024-01-01T00:00:00Z"},
        {-1, "1969-12-31 23:59:59", "1969-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ryn::logs::format_log_time(c.seconds), c.log_time) << c.seconds;
        EXPECT_EQ(ryn::logs::format_utc_timestamp(c.seconds), c.stamp) << c.seconds;
        char buf[32];
        auto n = ryn::logs::format_log_time_into(buf, sizeof buf, c.seconds);
        // Built from the returned length, so the buffer need not end in a zero byte.
        EXPECT_EQ(std::string(buf, n), c.log_time);
    }
}

TEST(TextLog, LineFormatKeepsEmbeddedBreaks) {
    ryn::testing::TempDir dir;
    log_line_in(dir.path(), "uygulama.log", "bir\niki");
    const std::string text = read_file(dir.path() / "uygulama.log");
    std::regex shape(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC\] bir\niki\n$)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(TextLog, RotatesOnlyAboveThresholdAndReplacesOlder) {
    struct Case {
        std::uintmax_t size;
        bool rotates;
    };
    // The limit itself still fits; one byte more rotates.
    for (Case c : {Case{kLogRotateBytes, false}, Case{kLogRotateBytes + 1, true}}) {
        ryn::testing::TempDir dir;
        const auto path = dir.path() / "uygulama.log";
        { std::ofstream(path) << std::string(c.size, 'x'); }
        { std::ofstream(dir.path() / "uygulama.log.1") << "eski"; }
        // The size is judged before the new line is added. At the limit the line is appended and
        // the file grows past it; above the limit the old content moves to ".1" unchanged,
        // replacing "eski", and the new file holds this one line.
        log_line_in(dir.path(), "uygulama.log", "yeni");
        if (c.rotates) {
            EXPECT_EQ(std::filesystem::file_size(dir.path() / "uygulama.log.1"), c.size);
            EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
        } else {
            EXPECT_EQ(read_file(dir.path() / "uygulama.log.1"), "eski");
            EXPECT_GT(std::filesystem::file_size(path), c.size);
        }
    }
}

TEST(TextLog, MissingFolderIsCreatedAndUnreachableFolderIsSilent) {
    ryn::testing::TempDir dir;
    log_line_in(dir.path() / "a" / "logs", "cokme.log", "x");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "logs" / "cokme.log"));
    // A file where the folder should be: the line is dropped, nothing throws.
    { std::ofstream(dir.path() / "engel") << "x"; }
    // There is no assertion because returning is the result: an exception escaping from here would
    // fail the test.
    log_line_in(dir.path() / "engel" / "logs", "uygulama.log", "x");
}

// Many threads writing across one rotation: every line ends up whole in the file or its ".1".
TEST(TextLog, ConcurrentWritersAcrossRotationLoseNoLine) {
    ryn::testing::TempDir dir;
    constexpr int kThreads = 8;
    // A line is at most 95 bytes: 26 for the time prefix, 8 for the label and its space, 60 for
    // the padding and one line feed. A second rotation would overwrite ".1" and lose lines, so the
    // total must stay below that point.
    constexpr int kLines = 1100;  // ~850 KB in all: exactly one rotation
    const std::string pad(60, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run; the other captures
        // outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
                log_line_in(dir.path(), "uygulama.log", "w" + std::to_string(t) + "-" + std::to_string(i) + " " + pad);
                RYN_GCC_FALSE_ALARM_END
            }
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::string> seen;
    std::regex shape(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC\] (w\d+-\d+) p{60}$)");
    for (const char* name : {"uygulama.log.1", "uygulama.log"}) {
        for (const std::string& line : lines_of(read_file(dir.path() / name))) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
            // The label names thread and line number, so a second insertion means that a line was
            // written twice.
            EXPECT_TRUE(seen.insert(m[1]).second) << "twice: " << m[1];
        }
    }
    // 8 threads of 1100 lines make 8800 different labels; fewer means that lines were lost during
    // the rotation.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    // Confirms that a rotation really took place, and not before the limit was passed.
    EXPECT_GT(std::filesystem::file_size(dir.path() / "uygulama.log.1"), kLogRotateBytes);
}

}  // namespace
