#pragma once
// An owned file descriptor, and opening a local file for reading only when it is a regular file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/result.hpp"

namespace ryn::files {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class LocalFileProblem { Unreadable, Folder, NotRegular };

struct LocalFile {
    Fd fd;
    std::uint64_t size = 0;
};

// Opens `path` (links followed) as a path handle first, judges the object itself by fstat, and
// opens it for reading only when it is a regular file, so a FIFO cannot block and a device is
// never opened. Only a full path counts: a relative one would name a file of whatever folder the
// program runs in, and a zero byte would cut the path short of what was named.
inline base::Result<LocalFile, LocalFileProblem> open_local_regular_file(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return base::Err{LocalFileProblem::Unreadable};
    Fd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!handle) return base::Err{LocalFileProblem::Unreadable};
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) return base::Err{LocalFileProblem::Unreadable};
    if (S_ISDIR(st.st_mode)) return base::Err{LocalFileProblem::Folder};
    if (!S_ISREG(st.st_mode)) return base::Err{LocalFileProblem::NotRegular};
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle.get());
    Fd file(::open(link, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file) return base::Err{LocalFileProblem::Unreadable};
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return base::Err{LocalFileProblem::Unreadable};
    if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        return base::Err{LocalFileProblem::NotRegular};
    }
    return LocalFile{std::move(file), static_cast<std::uint64_t>(opened.st_size)};
}

}  // namespace ryn::files
