#pragma once
// The files of the updates folder (the data folder's "updates"): packages and their partial
// files, release notes, the last-version file and the install marker, with the clean-up rule.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "updater/updater_config.hpp"

namespace ryn::updater {

inline constexpr std::string_view kPackagePrefix = "T-VANO-Kurulum-";
inline constexpr std::string_view kPackageSuffix = ".deb";
inline constexpr std::string_view kPartSuffix = ".deb.part";
inline constexpr const char* kLastVersionFile = "son-surum.txt";
inline constexpr const char* kInstallMarkerFile = "kurulum.json";

std::filesystem::path package_path(const std::filesystem::path& updates, std::string_view version);
std::filesystem::path partial_package_path(const std::filesystem::path& updates, std::string_view version);
std::filesystem::path notes_path(const std::filesystem::path& updates, std::string_view version);

// Deletes partial packages, packages that are not the kept version (or, without one, not newer
// than the running version) and notes of older versions; leaves everything else. Never fails.
void cleanup_update_folder(const std::filesystem::path& updates, std::string_view running_version,
                           std::optional<std::string_view> kept_version);

// The running version into "son-surum.txt"; failures ignored.
void record_last_version(const UpdaterConfig& config);

// "notes-<version>.txt" with the notes as its whole content; nothing without notes; failures ignored.
void save_release_notes(const std::filesystem::path& data_folder, std::string_view version,
                        const std::optional<std::string>& notes);

// A regular file's bytes (links followed) when it is at most `limit` bytes; else nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

// Creates the folder (0700) and any missing parents; an error when it cannot be made.
std::error_code make_private_folder(const std::filesystem::path& folder);

// Writes the whole file under its final name (created 0600 or truncated); false on failure.
bool write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ryn::updater
