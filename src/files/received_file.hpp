#pragma once
// How a file that arrives over the wire is stored: a part file beside its destination, created
// only when the volume keeps a 200 MiB reserve above the announced size, written and flushed,
// marked as coming from the internet, and moved to a free final name without ever replacing a
// file. Nothing here runs on the network threads: the callers use the blocking pool.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/disk_calls.hpp"
#include "base/result.hpp"

namespace ryn::files {

inline constexpr std::uint64_t kFreeSpaceReserve = 209715200;  // 200 MiB
inline constexpr std::string_view kPartSuffix = ".ryn-part";
inline constexpr std::string_view kZoneAttribute = "user.zone.identifier";
inline constexpr std::string_view kZoneMark = "[ZoneTransfer]\r\nZoneId=3\r\n";

// Bytes available to this user on the volume of the open folder, or none when unknown (then no
// reserve check is made). Tests inject a probe; the program asks statvfs.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(int folder_fd)>;
std::optional<std::uint64_t> statvfs_free_space(int folder_fd);

// A final name fitted to this file system's 255-byte name limit, leaving room for the part-file
// suffix and a " (n)" variant: a longer name keeps its short extension and loses the end of its
// stem, at a character boundary.
std::string fit_local_name(std::string_view name);

// The numbered variant n of a final name: "rapor (1).pdf", "arsiv.tar (1).gz", "README (1)",
// ".profile (1)".
std::string numbered_name(std::string_view name, unsigned n);

// The system calls by which a part file reaches the disk (its writes and flushes; the move to its
// final name keeps the system's own): a test puts in calls that refuse a direct write or a flush, or
// record the flushes, to see what the transfer makes of them.
using DiskCalls = base::DiskCalls;

// Why no part file was made. For lack of space, what the check wanted (the announced size and the
// reserve) and what the volume had, so that the user can be told both.
struct PartFileError {
    enum class Kind { NoSpace, Failed };
    Kind kind = Kind::Failed;
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    int error = 0;  // for Failed: the system's error number when the system refused, else 0
    static PartFileError failed(int error = 0) { return {Kind::Failed, 0, 0, error}; }
    static PartFileError no_space(std::uint64_t needed, std::uint64_t available) {
        return {Kind::NoSpace, needed, available, 0};
    }
};

// `sentence` ("... yeterli boş yer yok.") followed by how much the file needs with the reserve and
// how much is free: "Gereken: 304,7 MB (dosya 95,0 MB ve boş kalması gereken 209,7 MB), boş olan:
// 250,0 MB."
std::string no_space_text(std::string_view sentence, const PartFileError& error);

class PartFile {
public:
    PartFile() = default;
    PartFile(int folder_fd, std::string folder, int fd, std::string part_name,
             std::shared_ptr<const DiskCalls> disk = nullptr);
    PartFile(PartFile&& o) noexcept;
    PartFile& operator=(PartFile&& o) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    // Closes the file; deletes the part file unless it was moved to its final name.
    ~PartFile();

    bool valid() const { return fd_ >= 0 || folder_fd_ >= 0; }
    const std::string& folder() const { return folder_; }
    const std::string& part_name() const { return part_name_; }
    std::string path() const { return folder_ + "/" + part_name_; }

    // Appends all bytes (interrupted writes retried; a write that takes nothing is an error).
    base::Status<int> write(std::span<const std::uint8_t> bytes);
    // From now on, whole blocks that start on a block boundary in memory and in the file go to
    // the disk directly instead of through the page cache: for a large file this saves copying
    // every byte into the cache and the kernel's later write-back. Other bytes take the ordinary
    // path, and from the first of them on the file stays there. False when the file system
    // offers no direct writes (nothing changes then).
    bool write_directly();
    // Data and metadata to the disk.
    base::Status<int> sync();
    // Zone mark, close, move to the first free name of `final_name`, then flush the folder, so
    // that the name survives a crash as the data does. The final path, or the error's text; on
    // failure nothing is left: neither the part file nor, when the folder could not be flushed,
    // the file under its final name (the transfer failed, so the user must not find it there).
    base::Result<std::string, std::string> finish(std::string_view final_name);
    // Drops the part file now (what the destructor would do).
    void discard();
    // The system's error number of the last write, flush or folder flush that failed; 0 when none
    // did. It tells the user why the file could not be saved.
    int last_failure() const { return failure_; }

private:
    void close_file();
    bool leave_direct();
    base::Status<int> append(std::span<const std::uint8_t> bytes);
    ssize_t write_some(const void* bytes, std::size_t n);
    int flush(int fd);
    std::shared_ptr<const DiskCalls> disk_;
    int folder_fd_ = -1;
    std::string folder_;
    int fd_ = -1;
    std::string part_name_;
    bool moved_ = false;
    bool direct_ = false;
    std::uint64_t written_ = 0;  // bytes appended so far: where the next write lands
    int failure_ = 0;
};

// Creates the folder (and its parents) when missing, resolves it, checks the reserve, and makes
// up to 16 attempts at an exclusive "<name>.<16 hex>.ryn-part" inside it. With `within_root`, a
// folder that resolves outside that root (a link put in its place) is refused before anything is
// created in it. `disk`: the calls it writes and flushes with (none: the system's own).
base::Result<PartFile, PartFileError> create_part_file(const std::string& folder, std::string_view name, std::uint64_t size,
                                                 const FreeSpaceProbe& probe = statvfs_free_space,
                                                 std::string_view within_root = {},
                                                 std::shared_ptr<const DiskCalls> disk = nullptr);

// Moves `part_name` in the open folder to the first free candidate (the name, then " (1)" ... "
// (9999)"), never replacing a file. The final path, or the error's text ("boş ad bulunamadı").
base::Result<std::string, std::string> rename_to_free_name(int folder_fd, const std::string& folder, std::string_view part_name,
                                                     std::string_view final_name);

// The zone mark as an extended attribute; every failure (no user attributes here) is ignored.
void write_zone_identifier(int fd);

}  // namespace ryn::files
