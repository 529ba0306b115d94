#pragma once
// Whether a path or an open file lies inside a root folder, as the kernel resolves it now. The
// sending side checks every shared file it opens against the share folder with these, and the
// receiving side the folder it creates a part file in against the folder it may write to.

#include <optional>
#include <string>
#include <string_view>

namespace ryn::files {

// The path of an open file or folder as the kernel reports it now; empty when it cannot be read.
std::string open_file_path(int fd);

// Whether the open file's path, as the kernel reports it, lies under `root` component by
// component; false when the path cannot be read.
bool file_is_within_root(int fd, std::string_view root);
// The same for a path already resolved.
bool path_is_within_root(std::string_view path, std::string_view root);

// The canonical form of an existing path (links resolved), or none.
std::optional<std::string> canonical_path(const std::string& path);

}  // namespace ryn::files
