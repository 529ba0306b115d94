#pragma once
// The privileged installer's record of an installation it was authorised for: the package digest
// and the install marker's time, one file per user in a root-owned folder. The program accepts
// its own install marker at the next start only when this record matches it, so a marker that
// any other process of the user could write never turns sharing on by itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::updater {

struct InstallRecord {
    std::string sha256;  // lower-case hexadecimal
    std::int64_t started_at = 0;
};

std::filesystem::path install_record_path(const std::filesystem::path& folder, unsigned uid);
std::string write_install_record(const InstallRecord& record);
std::optional<InstallRecord> parse_install_record(std::string_view bytes);

// The record of `uid` when the file and its folder belong to `owner`, are writable by nobody else
// and the file is a regular file (not a link); else nothing.
std::optional<InstallRecord> read_trusted_install_record(const std::filesystem::path& folder, unsigned uid,
                                                         unsigned owner);

}  // namespace ryn::updater
