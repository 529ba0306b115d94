#pragma once
// Files that must not tear and must not vanish: every file the program writes by renaming a new
// copy over the old one (settings, key files, install records, downloaded packages) takes these
// steps, in this order. The new bytes go to "<name>.tmp" and are flushed to the disk before the
// rename, so a crash leaves either the whole old file or the whole new one under the name; the
// folder is flushed after the rename, so the new name itself survives a power cut.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "base/disk_calls.hpp"
#include "base/result.hpp"

namespace ryn::base {

struct DurableWrite {
    unsigned mode = 0600;  // of the new file, whatever mode a leftover temporary file had
    // False: a file that must never be overwritten (a key another process may have made
    // meanwhile); the write fails with EEXIST when the name is taken, and the temporary file goes.
    bool replace = true;
    const DiskCalls* disk = nullptr;
};

// Writes `bytes` to `path` as above. On a failure before the rename the temporary file is removed
// and the target is untouched; a failure of the folder's flush comes after the rename (the new
// file is in place but its name may not survive a power cut) and is reported all the same. The
// error is that of the failing step.
Status<std::error_code> write_file_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                           const DurableWrite& how = {});
Status<std::error_code> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                           const DurableWrite& how = {});

// Puts a file already flushed to the disk (a finished download) under its final name, replacing
// what was there, and flushes the folder.
Status<std::error_code> move_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                                     const DiskCalls* disk = nullptr);

// The flush of a folder, so that a rename inside it is on the disk.
std::error_code sync_folder(const std::filesystem::path& folder, const DiskCalls* disk = nullptr);

}  // namespace ryn::base
