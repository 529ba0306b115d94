/*
 * Resolves descriptors and paths to canonical names and compares those with a root by whole
 * components. Failures come back as an empty string or none, and an empty path or root counts as
 * outside.
 */
#include "files/path_within_root.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace ryn::files {

std::string open_file_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string buf(PATH_MAX, '\0');
    const auto n = ::readlink(link, buf.data(), buf.size());
    // A completely filled buffer may hold a shortened path, so it counts as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

bool file_is_within_root(int fd, std::string_view root) { return path_is_within_root(open_file_path(fd), root); }

bool path_is_within_root(std::string_view path, std::string_view root) {
    if (path.empty() || root.empty()) return false;
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    // The prefix must end at a component boundary: "/srv/shared" is not inside "/srv/share".
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

std::optional<std::string> canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace ryn::files
