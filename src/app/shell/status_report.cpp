/*
 * Composes the report from look-ups that only read, then prints it in one go. Composing is
 * separate from printing, so the text can be had for a given folder and protector without touching
 * standard output. Without a data folder the report ends after its second line; otherwise a third
 * line gives the device number, says that there is none yet, or names the error.
 */
#include "app/shell/status_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "logs/data_folder.hpp"
#include "text/app_version.hpp"
#include "identity/device_identity.hpp"
#include "identity/fingerprint.hpp"

namespace ryn::app::shell {

std::string build_status_report(const std::optional<std::filesystem::path>& data_dir,
                                platform::protect::DataProtector& protector) {
    std::string text = std::string(text::kProductName) + " v" + text::kAppVersion + "\n";
    if (!data_dir) {
        text += "veri_dizini: bulunamadı (XDG_DATA_HOME ve HOME tanımlı değil)\n";
        return text;
    }
    text += "veri_dizini: " + data_dir->string() + "\n";
    const auto key_file = *data_dir / identity::kKeyFileName;
    const std::string missing = "cihaz_id: yok (uygulama bu kullanıcıda henüz hiç açılmamış)\n";
    struct stat st {};
    // A missing key file is answered here, before the protector is used at all.
    if (::lstat(key_file.c_str(), &st) != 0) return text + missing;
    // Only ever read: a key that vanished since the look-up is reported as missing, not made.
    auto loaded = identity::load_device_identity(protector, key_file);
    if (!loaded) {
        const auto& e = loaded.error();
        // Only an I/O error that means "no such file" counts as missing; a damaged key or a
        // refused read is shown as an error.
        if (e.kind == identity::IdentityErrorKind::Io && e.code == std::errc::no_such_file_or_directory) {
            return text + missing;
        }
        return text + "cihaz_id: HATA (" + identity::describe_identity_error(e) + ")\n";
    }
    return text + "cihaz_id: " + identity::device_number_of_key(loaded->public_key()) + "\n";
}

void print_status_report() {
    auto protector = platform::protect::make_user_protector();
    const std::string report = build_status_report(logs::app_data_dir_from_env(), *protector);
    std::fwrite(report.data(), 1, report.size(), stdout);
    // Flushed at once, so the report does not depend on how the process ends afterwards.
    std::fflush(stdout);
}

}  // namespace ryn::app::shell
