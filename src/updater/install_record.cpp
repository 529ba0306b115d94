/*
 * Builds the path and JSON of an install record and reads one back only when its owner and mode
 * are right. read_trusted_install_record checks the folder first, then opens the file and checks
 * it through the descriptor, and only then passes the bytes to parse_install_record. A failure at
 * any step gives nothing.
 */
#include "updater/install_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace ryn::updater {

std::filesystem::path install_record_path(const std::filesystem::path& folder, unsigned uid) {
    return folder / ("kurulum-" + std::to_string(uid) + ".json");
}

std::string write_install_record(const InstallRecord& r) {
    nlohmann::ordered_json j;
    j["sha256"] = r.sha256;
    j["started_at"] = r.started_at;
    return j.dump();
}

std::optional<InstallRecord> parse_install_record(std::string_view bytes) {
    // With exceptions off, broken JSON yields a discarded value, which is not an object.
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto d = j.find("sha256");
    auto t = j.find("started_at");
    if (d == j.end() || !d->is_string() || t == j.end() || !t->is_number_integer()) return std::nullopt;
    return InstallRecord{d->get<std::string>(), t->get<std::int64_t>()};
}

std::optional<InstallRecord> read_trusted_install_record(const std::filesystem::path& folder, unsigned uid,
                                                         unsigned owner) {
    // Mode 0644 passes; 0664 does not, because the group may write.
    auto trusted = [owner](const struct stat& st) {
        return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    struct stat dir {};
    if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !trusted(dir)) return std::nullopt;
    const auto path = install_record_path(folder, uid);
    // O_NONBLOCK keeps the open from waiting on a FIFO. The fstat below then describes the very
    // file that is read, even if the path has since come to name another.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<InstallRecord> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st) && st.st_size <= 4096) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        if (::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) out = parse_install_record(bytes);
    }
    ::close(fd);
    return out;
}

}  // namespace ryn::updater
