/*
 * Both public writers share one path: fill a sibling temporary file, flush it, rename it, then
 * flush the folder that holds the name. Writes, flushes and renames go through the DiskCalls
 * pointer the caller hands down, while open, fchmod, close and unlink call the system directly.
 * Errors are read from errno right after the failing call and travel back as values.
 */
#include "base/durable_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ryn::base {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A bare file name has an empty parent path, and opening "" fails with ENOENT, so the current
// folder stands in.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::error_code sync_folder(const std::filesystem::path& folder, const DiskCalls* disk) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    // The error is taken before the close, which may set errno itself.
    if (disk_fsync(disk, fd) != 0) ec = last_error();
    ::close(fd);
    return ec;
}

Status<std::error_code> write_file_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                           const DurableWrite& how) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // With O_NOFOLLOW a symbolic link left at the temporary name makes the open fail instead of
    // truncating the file it points to.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, how.mode);
    if (fd < 0) return Err{last_error()};
    // Callers evaluate last_error() before this body runs, so the close and unlink here cannot
    // change the error reported.
    auto fail = [&](std::error_code ec) -> Status<std::error_code> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return Err{ec};
    };
    // A leftover temporary file keeps its old mode on O_CREAT.
    if (::fchmod(fd, how.mode) != 0) return fail(last_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered: if 60 of 100 go through, done becomes 60 and
        // the next call offers the last 40.
        const ssize_t n = disk_write(how.disk, fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        // Zero progress sets no errno and would loop forever, so it becomes an I/O error.
        if (n == 0) return fail(std::error_code(EIO, std::system_category()));
        done += static_cast<std::size_t>(n);
    }
    if (disk_fsync(how.disk, fd) != 0) return fail(last_error());
    const int closed = ::close(fd);
    // On Linux the descriptor is gone even when close reports an error; -1 keeps fail() from
    // closing a number another thread may have received since.
    fd = -1;
    if (closed != 0) return fail(last_error());
    if (disk_rename(how.disk, AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), how.replace ? 0u : RENAME_NOREPLACE) != 0)
        return fail(last_error());
    // Past the rename the temporary name no longer exists, so this returns directly and not
    // through fail().
    if (auto ec = sync_folder(folder_of(path), how.disk)) return Err{ec};
    return ok;
}

Status<std::error_code> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                           const DurableWrite& how) {
    return write_file_durably(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), how);
}

Status<std::error_code> move_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                                     const DiskCalls* disk) {
    if (disk_rename(disk, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return Err{last_error()};
    if (auto ec = sync_folder(folder_of(to), disk)) return Err{ec};
    return ok;
}

}  // namespace ryn::base
