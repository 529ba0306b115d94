#include "files/host/share_access.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files/name_rules.hpp"
#include "files/path_within_root.hpp"

namespace ryn::files::host {

namespace {

// Resolves `names` beneath `root_fd`, the open shared folder `root`. The kernel's
// beneath-resolution is used where it exists; a link it will not follow there (one that leads
// out, or an absolute one) is followed by an ordinary open instead, and what that opened is kept
// only when its own path lies inside the shared folder, so a link that leads back inside is
// served and one that leads out, or is swapped in meanwhile, never is. Without the kernel's
// resolution each name is opened from its parent's handle without following links at all.
Fd open_beneath(int root_fd, const std::string& root, const std::vector<std::string>& names, int flags) {
    if (names.empty()) return Fd(::openat(root_fd, ".", flags | O_CLOEXEC));
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : "/") + n;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, joined.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == EXDEV) {
        Fd followed(::openat(root_fd, joined.c_str(), flags | O_CLOEXEC));
        if (followed && file_is_within_root(followed.get(), root)) return followed;
        return Fd();
    }
    if (errno != ENOSYS) return Fd();
    Fd current(::openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i + 1 < names.size() && current; ++i) {
        current = Fd(::openat(current.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!current) return Fd();
    return Fd(::openat(current.get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Fd open_share_root(const std::string& share_root) {
    Fd fd(::open(share_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || !file_is_within_root(fd.get(), share_root)) return Fd();
    // Within and not below: the handle is the folder itself.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    std::string path(share_root.size() + 2, '\0');
    const auto n = ::readlink(link, path.data(), path.size());
    if (n < 0 || static_cast<std::size_t>(n) != share_root.size()) return Fd();
    return fd;
}

Fd open_folder_beneath(int root_fd, const std::string& root, const std::vector<std::string>& names) {
    return open_beneath(root_fd, root, names, O_RDONLY | O_DIRECTORY);
}

std::optional<SharedFile> open_shared_file(const std::string& share_root, std::string_view request) {
    auto names = parse_share_path(request);
    if (!names || names->empty()) return std::nullopt;
    Fd root = open_share_root(share_root);
    if (!root) return std::nullopt;
    // A path handle first: it opens nothing for reading, so a FIFO cannot block us and a device
    // sees no open.
    Fd path = open_beneath(root.get(), share_root, *names, O_PATH);
    if (!path) return std::nullopt;
    struct stat before {};
    if (::fstat(path.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", path.get());
    Fd file(::open(link, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
        return std::nullopt;
    }
    if (!file_is_within_root(file.get(), share_root)) return std::nullopt;
    return SharedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace ryn::files::host
