/*
 * Writes, renames and creates the settings files and folders, turning the error of each lower call
 * into the system's text.
 */
#include "app/settings/atomic_write.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "platform/protect/private_files.hpp"

namespace ryn::app::settings {

base::Status<std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                       const base::DiskCalls* disk) {
    auto written = base::write_file_durably(path, bytes, {0600, true, disk});
    if (!written) return base::Err{written.error().message()};
    return base::ok;
}

base::Status<std::string> move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the check for an existing target and the rename one step in the
    // kernel, so no file can appear in between. If the target exists the call fails and `from`
    // stays where it was.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return base::Err{std::system_category().message(errno)};
    }
    platform::protect::sync_dir(to.parent_path());
    return base::ok;
}

base::Status<std::string> make_data_dirs(const std::filesystem::path& dir) {
    std::error_code ec = platform::protect::make_private_dirs(dir);
    if (ec) return base::Err{ec.message()};
    return base::ok;
}

}  // namespace ryn::app::settings
