#pragma once
// Files that must not tear: the bytes go to "<name>.tmp" (created 0600 or truncated), are synced
// to the disk, and the file is renamed over the target; the folder is synced so the new name
// survives a power cut (base/durable_write.hpp). On a failure before the rename the temporary file
// is removed and the target is untouched. `disk`: the system's calls when null (tests record them).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/durable_write.hpp"
#include "base/result.hpp"

namespace ryn::app::settings {

base::Status<std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                       const base::DiskCalls* disk = nullptr);

// Moves `from` to `to` only when `to` does not exist yet (a damaged file is never put over an
// earlier one). Returns the system's error text on failure.
base::Status<std::string> move_aside(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and missing parents with mode 0700.
base::Status<std::string> make_data_dirs(const std::filesystem::path& dir);

}  // namespace ryn::app::settings
