/*
 * Names, writes, reads and clears the files in the updates folder. File names carry the version,
 * and the cleanup takes it back out of the name to decide what goes, so the path builders and the
 * cleanup must change together. Files whose names don't fit these patterns are left alone. The
 * writers of notes and of the last version are best effort: a failure there does not stop an
 * update.
 */
#include "updater/update_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/durable_write.hpp"
#include "updater/versions.hpp"

namespace ryn::updater {

namespace fs = std::filesystem;

namespace {

// substr shortens the count to what is there, so a name shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// The name must be at least as long as prefix and suffix together, or the unsigned subtraction
// wraps round. For "notes-1.2.0.txt" it is 15 - 6 - 4 = 5 characters, "1.2.0".
std::string_view middle(std::string_view name, std::string_view prefix, std::string_view suffix) {
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

void delete_regular(const fs::directory_entry& entry) {
    std::error_code ec;
    // is_regular_file follows links, so the second test is needed to leave symbolic links in
    // place.
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) fs::remove(entry.path(), ec);
}

}  // namespace

fs::path package_path(const fs::path& updates, std::string_view version) {
    return updates / (std::string(kPackagePrefix) + std::string(version) + std::string(kPackageSuffix));
}
fs::path partial_package_path(const fs::path& updates, std::string_view version) {
    return updates / (std::string(kPackagePrefix) + std::string(version) + std::string(kPartSuffix));
}
fs::path notes_path(const fs::path& updates, std::string_view version) {
    return updates / ("notes-" + std::string(version) + ".txt");
}

// Partial files go whatever their version, so this must not run during a transfer. Finished
// packages are judged by `kept` if it is given, else by the running version. A folder that can't
// be read ends the cleanup quietly.
void cleanup_update_folder(const fs::path& updates, std::string_view running, std::optional<std::string_view> kept) {
    std::error_code ec;
    fs::directory_iterator it(updates, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (starts_with(name, kPackagePrefix)) {
            if (name.size() >= kPackagePrefix.size() + kPartSuffix.size() && ends_with(name, kPartSuffix) &&
                is_valid_version(middle(name, kPackagePrefix, kPartSuffix))) {
                delete_regular(entry);
            } else if (name.size() >= kPackagePrefix.size() + kPackageSuffix.size() && ends_with(name, kPackageSuffix) &&
                       is_valid_version(middle(name, kPackagePrefix, kPackageSuffix))) {
                const std::string_view mid = middle(name, kPackagePrefix, kPackageSuffix);
                if (kept) {
                    // Compared as text: every other version goes, even a newer one.
                    if (mid != *kept) delete_regular(entry);
                } else {
                    auto c = compare_versions(mid, running);
                    // With 1.4.0 running, 1.3.0 and 1.4.0 are deleted and 1.5.0 stays. A version
                    // that can't be compared is deleted as well.
                    if (!c || *c <= 0) delete_regular(entry);
                }
            }
            continue;
        }
        // Ten is the length of "notes-" plus ".txt", the least that middle needs.
        if (starts_with(name, "notes-") && name.size() >= 10 && ends_with(name, ".txt")) {
            const std::string_view mid = middle(name, "notes-", ".txt");
            if (is_valid_version(mid)) {
                auto c = compare_versions(mid, running);
                // Unlike packages, the notes of the running version stay, and so do those that
                // can't be compared.
                if (c && *c < 0) delete_regular(entry);
            }
        }
    }
}

bool write_whole_file(const fs::path& path, std::string_view bytes) {
    return static_cast<bool>(base::write_file_durably(path, bytes));
}

std::error_code make_private_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return ec;
    // The mode is given at creation, so the new folder is never open to others even briefly.
    // EEXIST means something appeared since the first test; the next line finds out whether it is
    // a folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
    if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

void record_last_version(const UpdaterConfig& config) {
    // A set error code converts to true, so this returns when the folder could not be made.
    if (make_private_folder(config.updates_folder())) return;
    (void)write_whole_file(config.updates_folder() / kLastVersionFile, config.current_version);
}

void save_release_notes(const fs::path& data_folder, std::string_view version, const std::optional<std::string>& notes) {
    if (!notes) return;
    if (make_private_folder(data_folder / "updates")) return;
    (void)write_whole_file(notes_path(data_folder / "updates", version), *notes);
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the fstat on the open
    // descriptor then turns away anything but a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
        std::string bytes;
        char buf[4096];
        bool failed = false;
        // The file may grow after fstat, so the limit is enforced again while reading. A file of
        // exactly `limit` bytes is accepted; one byte more gives nothing, never a shortened text.
        while (bytes.size() <= limit) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            if (n == 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        if (!failed && bytes.size() <= limit) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

}  // namespace ryn::updater
