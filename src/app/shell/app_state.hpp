#pragma once
// The one shared state of the running application. Built once by start-up, then reached by every
// command, task and handler. It is a record of independently locked parts; nothing locks it as a
// whole, and no blocking lock is held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/hosting/hosting_control.hpp"
#include "app/settings/settings_store.hpp"
#include "app/shell/notices.hpp"
#include "updater/updater_config.hpp"
#include "host/admission/attempt_limiter.hpp"
#include "identity/device_identity.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::shell {

// The viewer's open connection as the shell uses it. Filled in by the viewer side.
class ViewerConnectionSlot {
public:
    virtual ~ViewerConnectionSlot() = default;
    virtual bool has_open_connection() = 0;
    virtual void close_active_viewer() = 0;
};

// No viewer side: used until it is wired in.
class NoViewerConnection final : public ViewerConnectionSlot {
public:
    bool has_open_connection() override { return false; }
    void close_active_viewer() override {}
};

struct AppState {
    AppState(std::filesystem::path data_dir, identity::DeviceIdentity identity, std::shared_ptr<audit::AuditLog> audit,
             std::shared_ptr<settings::SettingsStore> settings, std::vector<AppNotice> notices,
             std::optional<std::filesystem::path> downloads_dir);

    const std::filesystem::path data_dir;
    const identity::DeviceIdentity identity;
    const std::optional<std::filesystem::path> downloads_dir;
    const std::shared_ptr<audit::AuditLog> audit;
    const std::shared_ptr<settings::SettingsStore> settings;

    std::shared_ptr<app::hosting::HostingControl> hosting = std::make_shared<app::hosting::IdleHosting>();
    std::shared_ptr<ViewerConnectionSlot> viewer = std::make_shared<NoViewerConnection>();
    // The updater's configuration, built once by start-up before any command runs; null before.
    std::shared_ptr<const updater::UpdaterConfig> updater;

    std::vector<AppNotice> copy_notices();

    // The access-code attempt limiter shared with every host start. A settings save that sets or
    // removes the code puts a fresh one in; running hosts keep the one they started with.
    std::shared_ptr<host::admission::AttemptLimiter> current_limiter();
    void renew_limiter();

    std::mutex last_close_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_close_request;

    std::atomic<bool> exiting{false};
    std::atomic<std::uint32_t> sharing_generation{0};
    std::atomic<bool> connecting{false};
    std::atomic<std::uint64_t> next_session_id{1};

private:
    std::mutex limiter_mutex_;
    std::shared_ptr<host::admission::AttemptLimiter> limiter_;
    std::mutex notices_mutex_;
    std::vector<AppNotice> notices_;
};

}  // namespace ryn::app::shell
