/*
 * Guards the in-memory record and decides whether a save reaches the disk. save_locked writes the
 * record it is given, so callers update settings() themselves and restore it on failure.
 */
#include "app/settings/settings_store.hpp"

#include "logs/text_log.hpp"
#include "app/settings/settings_files.hpp"

namespace ryn::app::settings {

SettingsStore::SettingsStore(Settings initial, std::filesystem::path data_dir,
                             std::shared_ptr<platform::protect::DataProtector> protector, bool main_file_unreadable)
    : settings_(std::move(initial)),
      data_dir_(std::move(data_dir)),
      protector_(std::move(protector)),
      main_file_unreadable_(main_file_unreadable) {}

Settings SettingsStore::copy() {
    // The mutex is not recursive, so a thread already holding it must use settings() instead.
    std::lock_guard lock(mutex_);
    return settings_;
}

bool SettingsStore::main_file_unreadable() { return main_file_unreadable_; }

base::Status<std::string> SettingsStore::save_locked(const Settings& settings, SaveKind kind) {
    if (main_file_unreadable_ && kind == SaveKind::Implicit) {
        logs::log_line(logs::kAppLog, "ayar dosyası bu açılışta okunamadığı için değişiklik yalnızca bellekte tutuldu");
        return base::ok;
    }
    auto saved = save_settings(settings, data_dir_, *protector_);
    // Cleared only after a successful write; a failed explicit save keeps implicit ones in memory.
    if (saved && kind == SaveKind::Explicit) main_file_unreadable_ = false;
    return saved;
}

}  // namespace ryn::app::settings
