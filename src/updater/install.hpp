#pragma once
// Turning the verified package into a running installer: the session guard, the claim of the
// ready package, the package hashed once more, stray library-like files removed, the install
// marker written, and the elevated start through the launcher. Every change of the state is
// published.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "updater/updater_config.hpp"
#include "base/result.hpp"
#include "platform/launcher/installer_launcher.hpp"
#include "wire/command_error.hpp"

namespace ryn::updater {

inline constexpr const char* kSessionActiveText =
    "Şu anda açık bir uzak bağlantı var; güncelleme bu bağlantıyı keser. Bağlantı bittikten sonra kurun ya da "
    "bağlantının kesilmesini kabul ederek yine de kurun.";
inline constexpr const char* kNotReadyText = "Güncelleme henüz indirilmedi. Önce güncellemeyi denetleyin.";
inline constexpr const char* kPackageChangedText =
    "Kurulum paketi diskte bulunamadı ya da değişmiş. Güncellemeyi yeniden denetleyin.";
inline constexpr const char* kElevationDeclinedText =
    "Güncelleme için yönetici izni gerekiyor. Güncelleme hazır bekliyor: yeniden denediğinizde açılan parola "
    "penceresinde yönetici parolasını girin. T-VANO çalışmaya devam ediyor.";
inline constexpr const char* kLaunchFailedText =
    "Kurulum başlatılamadı. Yeniden deneyin; sorun sürerse kurulum dosyasını Molvenia'dan isteyin.";

// The record of an installation this program started ("kurulum.json"). `sha256` is the package
// digest the program recorded, so that start-up accepts only a marker of its own installation.
struct InstallMarker {
    std::string from;
    std::string to;
    std::int64_t started_at = 0;
    bool resume_share = false;
    std::string sha256;  // lower-case hexadecimal
};

// {"from","to","started_at","resume_share","sha256"}: compact, no line end.
std::string write_install_marker(const InstallMarker& marker);
// Nothing unless "from", "to", "started_at" and "sha256" are there once each with their types;
// a missing "resume_share" is false; other keys are ignored.
std::optional<InstallMarker> read_install_marker(std::string_view bytes);

struct InstallLaunched {
    std::string version;
    std::unique_ptr<platform::launcher::InstallerProcess> process;  // may be null
};

base::Result<InstallLaunched, wire::CommandError> launch_update_installer(const UpdaterConfig& config,
                                                                        bool session_active, bool force,
                                                                        bool resume_share);

// Deletes entries of the folder whose extension (ASCII lower-cased) is dll, ocx, local or
// manifest: files and links as files, real folders with their content. Returns the count removed.
int remove_library_like_files(const std::filesystem::path& folder);

}  // namespace ryn::updater
