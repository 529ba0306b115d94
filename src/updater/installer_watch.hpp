#pragma once
// After a successful start: the application gets out of the installer's way only if the
// installer really runs. Within 2.5 s, counted from the helper's "started", the watch either
// ends the application (installer still running) or reports the failed start.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "updater/updater_config.hpp"
#include "platform/launcher/installer_launcher.hpp"

namespace ryn::updater {

inline constexpr const char* kInstallerClosedText =
    "Kurulum başlayamadı: kurulum programı hemen kapandı (güvenlik yazılımı engellemiş olabilir). Uygulama "
    "çalışmaya devam ediyor. Yeniden deneyin; sorun sürerse kurulum dosyasını Molvenia'dan isteyin.";

struct InstallerWait {
    // Installed: the package manager ended with 0 before the time was up; the package is in place.
    enum Kind { Exited, ExitCodeUnknown, StillRunning, Installed } kind = StillRunning;
    std::int32_t exit_code = 0;
};

// Polls every 100 ms until the installer ends or 2.5 s have passed; a null process waits the full
// time. The process is released before returning.
InstallerWait wait_for_installer(std::unique_ptr<platform::launcher::InstallerProcess> process, UpdaterClock& clock);

struct WatchHooks {
    std::function<void()> request_exit;  // sets the exiting flag and asks the shell to end with code 0
    InstallFailureRecorder record_failure;
};

// The decision after the wait (the blocking part runs on the caller's thread).
void watch_installer(const UpdaterConfig& config, std::unique_ptr<platform::launcher::InstallerProcess> process,
                     const WatchHooks& hooks);

// "bilinmiyor" or the code in decimal.
std::string exit_code_text(const InstallerWait& wait);

}  // namespace ryn::updater
