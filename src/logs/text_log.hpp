#pragma once
// The program's text logs in the logs folder: "uygulama.log" for everything, "cokme.log" for
// faults. One line is "[YYYY-MM-DD hh:mm:ss UTC] " + text + LF. A file over 512 KiB is renamed to
// "<name>.1" (replacing the older one) before the next line is written. Logging never fails the
// caller: when the folder or file cannot be reached, the line is lost.
//
// All writers in the process go through one lock, so two threads never rotate the same file at
// once (which would throw away the fresh ".1"), and each line is handed to the system in one
// append write, so lines of different processes do not interleave inside a line either.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ryn::logs {

inline constexpr std::string_view kAppLog = "uygulama.log";
inline constexpr std::string_view kCrashLog = "cokme.log";
inline constexpr std::uintmax_t kLogRotateBytes = 524288;

void log_line(std::string_view file_name, std::string_view text);

// The same into an explicit folder (tests, and the crash handlers' preparation).
void log_line_in(const std::filesystem::path& logs_dir, std::string_view file_name, std::string_view text);

}  // namespace ryn::logs
