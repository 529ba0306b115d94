/*
 * Creates missing directory chains with access for the owner alone, and flushes a directory to
 * disk; both functions return an empty error code on success.
 */
#include "platform/protect/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ryn::platform::protect {

std::error_code make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::vector<std::filesystem::path> missing;
    std::filesystem::path p = dir;
    while (!p.empty()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT) return {errno, std::generic_category()};
        // Collected deepest first: for /a/b/c with only /a present, the list is /a/b/c, /a/b, so
        // the creating loop runs backwards.
        missing.push_back(p);
        auto parent = p.parent_path();
        if (parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may create the directory in between.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    return {};
}

std::error_code sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    // Syncing the directory makes its entries durable, such as a newly created or renamed file's
    // name.
    if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
    ::close(fd);
    return ec;
}

}  // namespace ryn::platform::protect
