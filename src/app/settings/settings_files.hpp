#pragma once
// Saving the settings: "ayarlar.json" and its backup "ayarlar.json.yedek", each written whole
// through atomic_write. The backup is written only after the main file, and its failure is only
// logged.

#include <filesystem>
#include <string>

#include "app/settings/settings.hpp"
#include "base/disk_calls.hpp"
#include "base/result.hpp"
#include "platform/protect/protect.hpp"

namespace ryn::app::settings {

inline constexpr const char* kSettingsFile = "ayarlar.json";
inline constexpr const char* kSettingsBackup = "ayarlar.json.yedek";

// `disk`: the system's calls when null (tests record the flushes and renames).
base::Status<std::string> save_settings(const Settings& settings, const std::filesystem::path& data_dir,
                                  platform::protect::DataProtector& protector, const base::DiskCalls* disk = nullptr);
// The main file alone (restores from the backup and rebuilt defaults).
base::Status<std::string> write_main_settings_file(const Settings& settings, const std::filesystem::path& data_dir,
                                             platform::protect::DataProtector& protector);

}  // namespace ryn::app::settings
