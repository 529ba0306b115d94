#include "app/settings/atomic_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/protect/private_files.hpp"

namespace ryn::app::settings {

base::Status<std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Err{std::system_category().message(errno)};
    auto fail = [&](int err) -> base::Status<std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return base::Err{std::system_category().message(err)};
    };
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) return fail(EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    platform::protect::sync_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    return base::ok;
}

base::Status<std::string> move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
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
