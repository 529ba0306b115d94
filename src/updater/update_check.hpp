#pragma once
// One look at the update server: the routine shared by the background thread and `update_check`
// without download, and the run behind `update_check` with download, which also fetches, checks
// and stores the package. The status in `UpdateState` keeps checks, downloads and installations
// from overlapping.

#include <optional>
#include <string>

#include "updater/updater_config.hpp"

namespace ryn::updater {

struct UpdateCheckReply {
    std::string current_version;
    std::optional<std::string> latest_version;
    bool update_available = false;
    bool ready = false;
    std::optional<std::string> notes;
    std::string checked_at;
    std::optional<std::string> error;
    bool in_progress = false;
};

// {"current_version","latest_version","update_available","ready","notes","checked_at","error","in_progress"}
std::string write_update_check_reply_json(const UpdateCheckReply& reply);

inline constexpr const char* kNoLocationText = "Güncelleme bilgisinde indirme adresi yok. Daha sonra yeniden deneyin.";
inline constexpr const char* kOffServerText =
    "Güncelleme paketi beklenmeyen bir adreste; güvenlik nedeniyle indirilmedi.";
inline constexpr const char* kDigestText =
    "Güncelleme bilgisinde doğrulama özeti yok ya da bozuk; güncelleme indirilmedi.";

// Nothing when another operation holds the updater (the unchanged state is still published).
std::optional<UpdateCheckReply> background_update_check(const UpdaterConfig& config, bool background);

// Waits up to manifest_timeout + 5 s for a running check, then checks, downloads and verifies.
UpdateCheckReply check_and_download_update(const UpdaterConfig& config);

UpdateCheckReply update_check_busy_reply(const UpdaterConfig& config);

}  // namespace ryn::updater
