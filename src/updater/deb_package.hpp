#pragma once
// What makes a downloaded file this program's Debian package: the ar archive's "!<arch>" magic
// and the control fields that dpkg-deb reads from it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ryn::updater {

inline constexpr std::string_view kDebMagic = "!<arch>\n";
inline constexpr const char* kDebianPackageName = "t-vano";
inline constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";

bool has_deb_magic(std::span<const std::uint8_t> first_bytes);

// Nothing when the package's "Package" field is this program's and its "Version" field is
// `version`; else the reason, for the log.
std::optional<std::string> check_deb_fields(const std::filesystem::path& package, std::string_view version,
                                            const char* dpkg_deb = kDpkgDeb);

}  // namespace ryn::updater
