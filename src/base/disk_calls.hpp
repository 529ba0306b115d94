#pragma once
// The system calls by which a file reaches the disk: its writes, its flush (and its folder's), its
// rename into place. Empty ones are the system's own (the program never sets them); a test puts in
// calls that record the order of the steps or refuse one, to see that nothing reaches its final
// name before it is on the disk (the page cache survives a killed process, so only the calls show
// a missing flush).

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

namespace ryn::base {

struct DiskCalls {
    std::function<ssize_t(int fd, const void* bytes, std::size_t n)> write;
    std::function<int(int fd)> fsync;  // of a file, and of its folder after a rename
    // renameat2(2); `flags` 0 or RENAME_NOREPLACE.
    std::function<int(int from_folder, const char* from, int to_folder, const char* to, unsigned flags)> rename;
};

inline ssize_t disk_write(const DiskCalls* disk, int fd, const void* bytes, std::size_t n) {
    return disk && disk->write ? disk->write(fd, bytes, n) : ::write(fd, bytes, n);
}
inline int disk_fsync(const DiskCalls* disk, int fd) { return disk && disk->fsync ? disk->fsync(fd) : ::fsync(fd); }
inline int disk_rename(const DiskCalls* disk, int from_folder, const char* from, int to_folder, const char* to,
                       unsigned flags) {
    return disk && disk->rename ? disk->rename(from_folder, from, to_folder, to, flags)
                                : ::renameat2(from_folder, from, to_folder, to, flags);
}

}  // namespace ryn::base
