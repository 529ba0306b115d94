/*
 * Takes a received file from the creation of its folder to its final name. create_part_file
 * resolves and checks the folder and the free space, then returns a PartFile that owns the folder
 * and file descriptors. The caller appends bytes, calls sync and then finish; the order matters,
 * because finish flushes only the folder and not the data. Files are created, moved and deleted
 * relative to the open folder descriptor, so a later change to the folder's path does not redirect
 * them. Until the move succeeds, dropping the object deletes the part file.
 */
#include "files/received_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/system_error_text.hpp"
#include "files/aligned_buffer.hpp"
#include "files/name_rules.hpp"
#include "files/path_within_root.hpp"
#include "files/unicode_text.hpp"
#include "text/display_texts.hpp"
#include "wire/text_clean.hpp"

namespace ryn::files {

namespace {

// Longest final name in bytes: 255 less the part suffix ('.', 16 digits, ".ryn-part") and less
// the longest numbered variant " (9999)".
constexpr std::size_t kMaxLocalNameBytes = 255 - 26 - 7;

// Creates the prefixes of the path in turn: "/a/b" tries "/a", then "/a/b", and the empty prefix
// before the first slash is skipped. Whatever already exists is passed over, so the stat at the
// end decides whether the result is a folder.
bool make_folders(const std::string& folder) {
    if (folder.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos <= folder.size()) {
        const auto next = folder.find('/', pos);
        const auto end = next == std::string::npos ? folder.size() : next;
        partial = folder.substr(0, end);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;  // the caller reads why from errno
    return false;
}

// Eight random bytes become 16 digits, high half first. kMaxLocalNameBytes counts on that length.
std::string random_hex16() {
    std::uint8_t bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// A link counts as an existing name even when its target is gone.
bool exists_no_follow(int folder_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One no-replace move. 0, or the errno. File systems without the flag get link + unlink, which
// refuses an existing target the same way.
int move_no_replace(int folder_fd, const std::string& from, const std::string& to) {
    if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0) return errno;
    ::unlinkat(folder_fd, from.c_str(), 0);
    return 0;
}

}  // namespace

std::optional<std::uint64_t> statvfs_free_space(int folder_fd) {
    struct statvfs st {};
    if (::fstatvfs(folder_fd, &st) != 0) return std::nullopt;
    // The block counts are in units of f_frsize, and f_bavail leaves out the blocks kept for
    // privileged users.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::string fit_local_name(std::string_view name) {
    if (name.size() <= kMaxLocalNameBytes) return std::string(name);
    auto cps = wire::decode_utf8(name).value_or(std::u32string(name.begin(), name.end()));
    std::u32string ext;
    std::u32string stem = cps;
    const auto dot = cps.rfind(U'.');
    if (dot != std::u32string::npos && dot != 0 && cps.size() - dot - 1 <= 32) {
        ext = cps.substr(dot);
        stem = cps.substr(0, dot);
    }
    // The extension here includes its dot. For 300 letters followed by ".pdf" the limit is 222
    // bytes, so 218 are left for the stem. Even 32 four-byte characters and the dot take only 129
    // bytes and leave 93.
    const std::size_t budget = kMaxLocalNameBytes - wire::encode_utf8(ext).size();
    std::string out;
    for (char32_t cp : stem) {
        std::string one = wire::encode_utf8(std::u32string_view(&cp, 1));
        if (out.size() + one.size() > budget) break;
        out += one;
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) out = "dosya";
    return out + wire::encode_utf8(ext);
}

std::string numbered_name(std::string_view name, unsigned n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    const auto dot = name.rfind('.');
    // A dot at either end of the name starts no extension, so the number goes last: "notes."
    // becomes "notes. (1)".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(name) + suffix;
    return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

PartFile::PartFile(int folder_fd, std::string folder, int fd, std::string part_name, std::shared_ptr<const DiskCalls> disk)
    : disk_(std::move(disk)), folder_fd_(folder_fd), folder_(std::move(folder)), fd_(fd), part_name_(std::move(part_name)) {}

PartFile::PartFile(PartFile&& o) noexcept
    : disk_(std::move(o.disk_)),
      folder_fd_(o.folder_fd_),
      folder_(std::move(o.folder_)),
      fd_(o.fd_),
      part_name_(std::move(o.part_name_)),
      moved_(o.moved_),
      direct_(o.direct_),
      written_(o.written_),
      failure_(o.failure_) {
    // With both descriptors gone, the destructor of the moved-from object neither closes nor
    // deletes anything.
    o.folder_fd_ = -1;
    o.fd_ = -1;
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
    if (this != &o) {
        // The file held so far is given up first, and deleted if it never got its final name.
        discard();
        disk_ = std::move(o.disk_);
        folder_fd_ = o.folder_fd_;
        folder_ = std::move(o.folder_);
        fd_ = o.fd_;
        part_name_ = std::move(o.part_name_);
        moved_ = o.moved_;
        direct_ = o.direct_;
        written_ = o.written_;
        failure_ = o.failure_;
        o.folder_fd_ = -1;
        o.fd_ = -1;
    }
    return *this;
}

PartFile::~PartFile() { discard(); }

void PartFile::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Can be called repeatedly, since both descriptors are -1 afterwards. The folder is closed last
// because the deletion goes through its descriptor.
void PartFile::discard() {
    close_file();
    if (folder_fd_ >= 0) {
        if (!moved_) ::unlinkat(folder_fd_, part_name_.c_str(), 0);
        ::close(folder_fd_);
    }
    folder_fd_ = -1;
}

ssize_t PartFile::write_some(const void* bytes, std::size_t n) {
    if (disk_ && disk_->write) return disk_->write(fd_, bytes, n);
    return ::write(fd_, bytes, n);
}

int PartFile::flush(int fd) {
    if (disk_ && disk_->fsync) return disk_->fsync(fd);
    return ::fsync(fd);
}

bool PartFile::write_directly() {
    // For a closed file or a repeated call, only the current mode is reported.
    if (fd_ < 0 || direct_) return direct_;
    // F_SETFL replaces the status flags as a set, so the present ones are read first and carried
    // over.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_DIRECT) != 0) return false;
    direct_ = true;
    return true;
}

bool PartFile::leave_direct() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return false;
    direct_ = false;
    return true;
}

base::Status<int> PartFile::write(std::span<const std::uint8_t> bytes) {
    auto written = append(bytes);
    if (!written) failure_ = written.error();
    return written;
}

// Each pass writes what the current mode allows. Given two and a half aligned blocks in direct
// mode, the first pass writes two blocks, the second finds the half block and leaves direct mode,
// and the third writes the rest through the page cache. Short writes are continued from where they
// stopped.
base::Status<int> PartFile::append(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint8_t* from = bytes.data() + done;
        std::size_t len = bytes.size() - done;
        if (direct_) {
            // A direct write needs the memory address, the file position and the length all
            // aligned. A short write can upset the first two, which also ends direct mode.
            const bool aligned = reinterpret_cast<std::uintptr_t>(from) % kDirectAlignment == 0 &&
                                 written_ % kDirectAlignment == 0 && len >= kDirectAlignment;
            if (!aligned) {
                if (!leave_direct()) return base::Err{errno};
                continue;
            }
            len -= len % kDirectAlignment;
        }
        const auto n = write_some(from, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL && direct_) {
            // The device wants a larger block than ours: the ordinary path takes any size.
            if (!leave_direct()) return base::Err{errno};
            continue;
        }
        if (n < 0) return base::Err{errno};
        // Without this, a write that takes nothing would repeat forever.
        if (n == 0) return base::Err{EIO};
        done += static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return base::ok;
}

base::Status<int> PartFile::sync() {
    if (flush(fd_) != 0) {
        failure_ = errno;
        return base::Err{failure_};
    }
    return base::ok;
}

base::Result<std::string, std::string> PartFile::finish(std::string_view final_name) {
    // The mark is set through the open descriptor, so it has to come before the close.
    write_zone_identifier(fd_);
    struct stat ours {};
    // Device and inode are noted while the file is open. They later show whether the final name
    // still belongs to this file.
    const bool known = ::fstat(fd_, &ours) == 0;
    close_file();
    auto moved = rename_to_free_name(folder_fd_, folder_, part_name_, final_name);
    if (!moved) {
        // moved_ is still false here, so this deletes the part file. last_failure() is not changed
        // by a failed move; the reason is only in the returned text.
        discard();
        return moved;
    }
    // From here on discard() leaves the part name alone, since the file no longer has it.
    moved_ = true;
    if (flush(folder_fd_) != 0) {
        // The move may not outlive a crash: the transfer fails as a failed flush of the data
        // does, and the file goes from its final name, if it is still our file there.
        failure_ = errno;
        const std::string failure = base::system_error_text(failure_);
        // The name is taken from the returned path, not from final_name, because the move may have
        // picked a numbered variant.
        const std::string name = moved->substr(folder_.size() + 1);
        struct stat there {};
        if (known && ::fstatat(folder_fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == ours.st_dev &&
            there.st_ino == ours.st_ino)
            ::unlinkat(folder_fd_, name.c_str(), 0);
        discard();
        return base::Err{failure};
    }
    discard();
    return moved;
}

std::string no_space_text(std::string_view sentence, const PartFileError& error) {
    // The needed amount includes the reserve, so the file's own size is found by subtraction:
    // 304715200 - 209715200 = 95000000 bytes.
    const std::uint64_t file = error.needed > kFreeSpaceReserve ? error.needed - kFreeSpaceReserve : 0;
    return std::string(sentence) + " Gereken: " + text::format_byte_size(error.needed) + " (dosya " +
           text::format_byte_size(file) + " ve boş kalması gereken " + text::format_byte_size(kFreeSpaceReserve) +
           "), boş olan: " + text::format_byte_size(error.available) + ".";
}

// The folder is checked before anything is created in it, and free space before the part file
// exists. The name is used unchanged, so it must already leave room for the 26 bytes of the part
// suffix; fit_local_name sees to that.
base::Result<PartFile, PartFileError> create_part_file(const std::string& folder, std::string_view name, std::uint64_t size,
                                                 const FreeSpaceProbe& probe, std::string_view within_root,
                                                 std::shared_ptr<const DiskCalls> disk) {
    if (!make_folders(folder)) return base::Err{PartFileError::failed(errno)};
    auto canonical = canonical_path(folder);
    if (!canonical) return base::Err{PartFileError::failed(errno)};
    const int folder_fd = ::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return base::Err{PartFileError::failed(errno)};
    // A folder swapped for a link after it was resolved would put the part file elsewhere.
    if (open_file_path(folder_fd) != *canonical || (!within_root.empty() && !path_is_within_root(*canonical, within_root))) {
        ::close(folder_fd);
        // No error number is given, because it is a comparison that failed and not a system call.
        return base::Err{PartFileError::failed()};
    }
    if (probe) {
        if (auto free = probe(folder_fd)) {
            // The sum stops at the maximum instead of wrapping round to a small number, which
            // would let an enormous announced size pass the check.
            const std::uint64_t need = size > UINT64_MAX - kFreeSpaceReserve ? UINT64_MAX : size + kFreeSpaceReserve;
            if (*free < need) {
                ::close(folder_fd);
                return base::Err{PartFileError::no_space(need, *free)};
            }
        }
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string part_name = std::string(name) + "." + random_hex16() + std::string(kPartSuffix);
        // O_EXCL makes a taken name an error, so an existing file is never opened, and O_NOFOLLOW
        // refuses a link in the last component.
        const int fd = ::openat(folder_fd, part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Both descriptors now belong to the PartFile. On the failure paths the folder is closed
        // here instead.
        if (fd >= 0) return PartFile(folder_fd, std::move(*canonical), fd, std::move(part_name), std::move(disk));
        // Only a taken name is worth another random suffix; other errors would meet the next
        // attempt too.
        if (errno != EEXIST) {
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(folder_fd);
            return base::Err{PartFileError::failed(error)};
        }
    }
    ::close(folder_fd);
    return base::Err{PartFileError::failed()};
}

base::Result<std::string, std::string> rename_to_free_name(int folder_fd, const std::string& folder, std::string_view part_name,
                                                     std::string_view final_name) {
    const std::string from(part_name);
    for (unsigned n = 0; n <= 9999; ++n) {
        const std::string candidate = n == 0 ? std::string(final_name) : numbered_name(final_name, n);
        // The move itself is the test for a free name. Looking first and moving afterwards would
        // leave a gap in which another file could take the name.
        const int err = move_no_replace(folder_fd, from, candidate);
        if (err == 0) return folder + "/" + candidate;
        // If something has the candidate's name, the next number is tried; otherwise the move
        // failed for another reason and numbering cannot help. With "rapor.pdf" taken, the second
        // pass returns the path of "rapor (1).pdf".
        if (!exists_no_follow(folder_fd, candidate)) return base::Err{base::system_error_text(err)};
    }
    return base::Err{std::string("boş ad bulunamadı")};
}

// The string copy supplies the terminating null that a string_view does not promise. Flags of 0
// let the call replace a mark that is already there.
void write_zone_identifier(int fd) {
    (void)::fsetxattr(fd, std::string(kZoneAttribute).c_str(), kZoneMark.data(), kZoneMark.size(), 0);
}

}  // namespace ryn::files
