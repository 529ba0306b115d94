#pragma once
// The record the updater works from, built once at start-up; every copy shares one
// `UpdaterShared`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/disk_calls.hpp"
#include "updater/signature.hpp"
#include "updater/update_clock.hpp"
#include "updater/update_state.hpp"

namespace ryn::platform::launcher {
class InstallerLauncher;
}

namespace ryn::updater {

// Where a failed installation is recorded for the user (the program's records; the updater keeps
// none of its own): called with the detail, e.g. "kurulum sonuç vermedi". Empty: not recorded.
using InstallFailureRecorder = std::function<void(const std::string& detail)>;

struct UpdaterConfig {
    std::filesystem::path data_folder;
    std::string manifest_url;
    std::string current_version;
    std::vector<SigningKey> signing_keys;
    std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds download_timeout{std::chrono::seconds(1800)};
    bool allow_loopback_http = false;
    // Certificate authorities trusted instead of the system's; tests only.
    std::optional<std::filesystem::path> trust_anchors;
    std::shared_ptr<UpdaterShared> shared;
    std::shared_ptr<UpdaterClock> clock;
    std::shared_ptr<platform::launcher::InstallerLauncher> launcher;
    // Where the privileged installer records the installations it was authorised for, and who
    // must own those records; start-up trusts an install marker only with a matching record.
    std::filesystem::path install_record_folder = "/var/lib/t-vano/kurulum";
    unsigned install_record_owner = 0;
    // The package size limit (tests lower it).
    std::uint64_t package_limit = 262144000;
    // The flush of a downloaded package and its move into place; the system's calls when null
    // (tests record them).
    std::shared_ptr<const base::DiskCalls> disk;

    std::filesystem::path updates_folder() const { return data_folder / "updates"; }
};

// The update server's base address of this build (CMake cache variable RYN_UPDATE_BASE_URL) with
// "/updates/latest.json".
std::string build_manifest_url();

}  // namespace ryn::updater
