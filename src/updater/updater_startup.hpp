#pragma once
// The updater's work at every start: the install marker read and deleted (did the last
// installation take effect, must sharing come back), the folder cleaned, the release notes of an
// update prepared, the first state published and the check thread started.

#include <memory>

#include "updater/check_loop.hpp"
#include "updater/updater_config.hpp"

namespace ryn::updater {

inline constexpr const char* kLastInstallFailedText =
    "Son güncelleme kurulamadı. Yeniden deneyin; sorun sürerse kurulum dosyasını Molvenia'dan isteyin.";

struct UpdaterStartup {
    bool resume_sharing = false;
    bool install_failed = false;
    std::unique_ptr<UpdateCheckThread> check_thread;  // stopped and joined when dropped
};

// `start_thread` false leaves the background checks off (tests of the start-up itself).
UpdaterStartup prepare_updater_at_startup(const UpdaterConfig& config, const InstallFailureRecorder& record_failure,
                                          bool start_thread = true);

}  // namespace ryn::updater
