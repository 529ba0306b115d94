#pragma once
// The report of a previous run that ended in a fault: start-up reads the crash marker, deletes
// it, and turns it into a log line, an audit row and a notice.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ryn::app::crash {

struct CrashReport {
    std::int64_t time = 0;
    std::uint8_t state = 0;
    std::string message;
    std::string detail;          // "2024-01-01 00:00:00 UTC · paylaşım kapalıydı · message"
    std::string notice_message;  // the "crashed" notice text
};

// Parses marker bytes (never fails: anything unreadable gives time 0, state 0, no message).
CrashReport parse_crash_marker(const std::string& bytes);
// Reads and deletes the marker in the data folder; nothing when it cannot be read.
std::optional<CrashReport> take_crash_report(const std::filesystem::path& data_dir);

}  // namespace ryn::app::crash
