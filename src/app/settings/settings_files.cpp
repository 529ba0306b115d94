/*
 * Turns the settings into JSON text and writes it to the main file, and in save_settings to the
 * backup as well.
 */
#include "app/settings/settings_files.hpp"

#include "logs/text_log.hpp"
#include "app/settings/atomic_write.hpp"
#include "app/settings/settings_writer.hpp"

namespace ryn::app::settings {

base::Status<std::string> write_main_settings_file(const Settings& settings, const std::filesystem::path& data_dir,
                                             platform::protect::DataProtector& protector) {
    // The text is made before the disk is touched, so settings that cannot be written out leave
    // the existing file as it was.
    auto text = write_settings_json(settings, protector);
    if (!text) return base::Err{std::move(text).error()};
    if (auto made = make_data_dirs(data_dir); !made) return made;
    return atomic_write(data_dir / kSettingsFile, *text);
}

base::Status<std::string> save_settings(const Settings& settings, const std::filesystem::path& data_dir,
                                  platform::protect::DataProtector& protector, const base::DiskCalls* disk) {
    auto text = write_settings_json(settings, protector);
    if (!text) return base::Err{std::move(text).error()};
    if (auto made = make_data_dirs(data_dir); !made) return made;
    // Main file first: if this fails, the backup still holds what it held before the save.
    if (auto main = atomic_write(data_dir / kSettingsFile, *text, disk); !main) return main;
    if (auto backup = atomic_write(data_dir / kSettingsBackup, *text, disk); !backup) {
        logs::log_line(logs::kAppLog, "ayar yedeği yazılamadı: " + backup.error());
    }
    // A failed backup still counts as saved, because the main file already has the new settings.
    return base::ok;
}

}  // namespace ryn::app::settings
