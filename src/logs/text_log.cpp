/*
 * Appends timestamped lines to log files. log_line looks up the folder and hands over to
 * log_line_in, which builds the line and then, under one process-wide lock, creates the folder if
 * needed, rotates an oversized file and appends. Failures end in a silent return, so callers get
 * no sign of a lost line.
 */
#include "logs/text_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "logs/data_folder.hpp"
#include "logs/utc_time.hpp"

namespace ryn::logs {

namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

// A folder that already exists keeps its mode; one created here is set to owner-only access, but
// parents created along the way are not.
bool make_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return true;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0700);
    return true;
}

void write_all(int fd, const std::string& bytes) {
    // One write for the whole line; a short write (disk full, signal) continues where it stopped.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void log_line_in(const std::filesystem::path& logs_dir, std::string_view file_name, std::string_view text) {
    try {
        std::string line;
        line.reserve(text.size() + 32);
        line += '[';
        line += format_log_time(unix_seconds_now());
        line += " UTC] ";
        line += text;
        line += '\n';

        // Taken once the line is built and held to the end, because the size check, rename and
        // append must all act on the same file.
        std::lock_guard lock(log_mutex());
        if (!make_dirs(logs_dir)) return;
        const std::filesystem::path path = logs_dir / std::string(file_name);
        struct stat st {};
        // Strictly greater: a file of exactly 524288 bytes still takes one more line. A missing
        // file fails stat and skips the rotation.
        if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRotateBytes) {
            std::filesystem::path older = path;
            older += ".1";
            ::rename(path.c_str(), older.c_str());  // a failure is tried again before the next line
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        write_all(fd, line);
        ::close(fd);
    } catch (...) {
        // Logging never fails its caller (an allocation failure included).
    }
}

void log_line(std::string_view file_name, std::string_view text) {
    std::optional<std::filesystem::path> dir;
    try {
        // Needs its own try, as the one inside log_line_in does not cover the folder look-up.
        dir = current_logs_dir();
    } catch (...) {
        return;
    }
    if (!dir) return;
    log_line_in(*dir, file_name, text);
}

}  // namespace ryn::logs
