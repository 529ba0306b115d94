/*
 * Decides, shortly after a launch, whether the program should end or stay. wait_for_installer
 * polls the process and reduces what it sees to an InstallerWait; watch_installer acts on it by
 * asking for the exit, or by taking the shared state out of kuruluyor, removing the marker and
 * recording the failure. It blocks its caller for up to about 2.5 s.
 */
#include "updater/installer_watch.hpp"

#include <sys/stat.h>

#include <system_error>

#include "logs/text_log.hpp"
#include "updater/update_folder.hpp"

namespace ryn::updater {

namespace fs = std::filesystem;

InstallerWait wait_for_installer(std::unique_ptr<platform::launcher::InstallerProcess> process, UpdaterClock& clock) {
    const auto start = clock.steady_now();
    const auto limit = std::chrono::milliseconds(2500);
    InstallerWait out;
    for (;;) {
        // Polling comes before the time check, so an end that falls in the last pause is still
        // noticed. With exact pauses there are 26 polls, at 0, 100 and so on up to 2500 ms.
        if (process) {
            if (auto end = process->poll()) {
                // dpkg is done quickly and says so with 0: the new version is installed and the
                // program ends so that the relauncher starts the new one, as after a long install.
                if (end->exit_code && *end->exit_code == 0) {
                    out.kind = InstallerWait::Installed;
                    return out;
                }
                if (end->exit_code) {
                    out.kind = InstallerWait::Exited;
                    out.exit_code = *end->exit_code;
                } else {
                    out.kind = InstallerWait::ExitCodeUnknown;
                }
                // The program stays: the installer must not start it a second time.
                process->keep_program();
                return out;
            }
        }
        if (clock.steady_now() - start >= limit) {
            out.kind = InstallerWait::StillRunning;
            return out;
        }
        clock.sleep_for(std::chrono::milliseconds(100));
    }
}

std::string exit_code_text(const InstallerWait& wait) {
    if (wait.kind == InstallerWait::ExitCodeUnknown) return "bilinmiyor";
    return std::to_string(wait.exit_code);
}

void watch_installer(const UpdaterConfig& config, std::unique_ptr<platform::launcher::InstallerProcess> process,
                     const WatchHooks& hooks) {
    InstallerWait wait;
    // An exception during the wait counts as StillRunning, so the program still makes way for the
    // installer.
    try {
        UpdaterClock& clock = config.clock ? *config.clock : *system_updater_clock();
        wait = wait_for_installer(std::move(process), clock);
    } catch (...) {
        wait.kind = InstallerWait::StillRunning;
    }
    // A finished installation leads to the exit only while the status is still kuruluyor.
    // Otherwise the callback further down finds another status too and changes nothing.
    const bool installed = wait.kind == InstallerWait::Installed &&
                           config.shared->snapshot().status == UpdateStatus::kuruluyor;
    if (wait.kind == InstallerWait::StillRunning || installed) {
        if (hooks.request_exit) hooks.request_exit();
        return;
    }
    const std::string code = exit_code_text(wait);
    logs::log_line(logs::kAppLog, "güncelleme: kurulum programı uygulamayı kapatmadan kapandı (çıkış kodu " + code +
                          "); uygulama çalışmaya devam ediyor");
    // Set only if this call took the state out of kuruluyor; the marker and the failure record are
    // touched in that case alone.
    bool was_installing = false;
    config.shared->change_and_publish([&](UpdaterShared::Fields& f) {
        if (f.state.status != UpdateStatus::kuruluyor) return;
        was_installing = true;
        struct stat st {};
        // Only the presence of a regular file is tested here; launch_update_installer hashes the
        // content before any new start. Without the file there is nothing to retry, so the state
        // goes back to bosta.
        if (f.ready_package && ::stat(f.ready_package->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            f.state.status = UpdateStatus::hazir;
            f.state.progress_percent = 100.0;
        } else {
            f.ready_package.reset();
            f.state.status = UpdateStatus::bosta;
            f.state.progress_percent.reset();
        }
        f.state.error = kInstallerClosedText;
        f.keep_startup_error = false;
    });
    if (!was_installing) return;
    std::error_code ec;
    // The marker belongs to an installation that did not go through, so it must not be there at
    // the next start.
    fs::remove(config.updates_folder() / kInstallMarkerFile, ec);
    if (hooks.record_failure) hooks.record_failure("kurulum programı hemen kapandı (çıkış kodu " + code + ")");
}

}  // namespace ryn::updater
