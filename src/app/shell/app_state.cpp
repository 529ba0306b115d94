#include "app/shell/app_state.hpp"

namespace ryn::app {

AppState::AppState(std::filesystem::path data_dir_in, identity::DeviceIdentity identity_in,
                   std::shared_ptr<AuditLog> audit_in, std::shared_ptr<SettingsStore> settings_in,
                   std::vector<AppNotice> notices, std::optional<std::filesystem::path> downloads_dir_in)
    : data_dir(std::move(data_dir_in)),
      identity(std::move(identity_in)),
      downloads_dir(std::move(downloads_dir_in)),
      audit(std::move(audit_in)),
      settings(std::move(settings_in)),
      notices_(std::move(notices)) {}

std::vector<AppNotice> AppState::copy_notices() {
    std::lock_guard lock(notices_mutex_);
    return notices_;
}

}  // namespace ryn::app
