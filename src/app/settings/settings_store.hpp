#pragma once
// The settings part of the application state: the record behind its lock, where it is saved, and
// whether the main file may be written at all.
//
// When start-up could not read a main file that is still in place, the record in memory holds
// defaults (or the backup's values) and writing it out would destroy the user's real settings.
// Then only an explicit save from the settings page replaces the file; saves made on the side
// (a new port on sharing start, a pinned host, a seen viewer) change the record in memory only.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/settings/settings.hpp"
#include "base/result.hpp"
#include "platform/protect/protect.hpp"

namespace ryn::app::settings {

enum class SaveKind { Explicit, Implicit };

class SettingsStore {
public:
    SettingsStore(Settings initial, std::filesystem::path data_dir, std::shared_ptr<platform::protect::DataProtector> protector,
                  bool main_file_unreadable);

    std::mutex& mutex() { return mutex_; }
    Settings& settings() { return settings_; }  // only under mutex()
    Settings copy();

    // Saves `settings` (the caller holds mutex()). An implicit save while the main file is
    // unreadable writes nothing and succeeds; a successful explicit save lifts that state.
    base::Status<std::string> save_locked(const Settings& settings, SaveKind kind);
    bool main_file_unreadable();  // under mutex()

    const std::filesystem::path& data_dir() const { return data_dir_; }
    platform::protect::DataProtector& protector() { return *protector_; }

private:
    std::mutex mutex_;
    Settings settings_;
    std::filesystem::path data_dir_;
    std::shared_ptr<platform::protect::DataProtector> protector_;
    bool main_file_unreadable_;
};

}  // namespace ryn::app::settings
