#pragma once
// Opening things inside the shared folder without ever leaving it: the folder is opened as a
// handle, checked to be the resolved shared folder, and every path is resolved beneath that
// handle by the kernel (links that stay inside are followed, anything that would lead out, also a
// link swapped in meanwhile, is refused). What was opened is then judged by its own metadata.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/fd.hpp"

namespace ryn::files::host {

// The shared folder itself, or nothing when it is gone or no longer the resolved folder.
Fd open_share_root(const std::string& share_root);

// A folder beneath the handle `root_fd` of the shared folder `root` (the root itself for no
// names), opened for reading.
Fd open_folder_beneath(int root_fd, const std::string& root, const std::vector<std::string>& names);

struct SharedFile {
    Fd fd;
    std::uint64_t size = 0;
};

// A regular file beneath the shared folder, opened for reading, with its size. Folders, links
// that lead out, devices, FIFOs and sockets give nothing; so does any refused request path. Such
// special files are never opened for reading, so opening one has no side effect.
std::optional<SharedFile> open_shared_file(const std::string& share_root, std::string_view request);

}  // namespace ryn::files::host
