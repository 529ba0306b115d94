#pragma once
// File-system steps for files that hold secrets or must not tear: folders made 0700, folder
// synced after a rename so the new name survives a crash.

#include <filesystem>
#include <system_error>

namespace ryn::platform::protect {

// Creates the folder and every missing parent with mode 0700 (existing folders are left alone).
std::error_code make_private_dirs(const std::filesystem::path& dir);
// fsync of a folder, so that a rename inside it is on disk.
std::error_code sync_dir(const std::filesystem::path& dir);

}  // namespace ryn::platform::protect
