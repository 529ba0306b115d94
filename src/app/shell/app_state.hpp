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
#include "app/settings/settings_store.hpp"
#include "app/shell/notices.hpp"
#include "updater/updater_config.hpp"
#include "host/admission/attempt_limiter.hpp"
#include "identity/device_identity.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::shell {

// What the exit sequence needs of a running sharing, taken out of hosting control in one piece.
// Every member may be empty.
struct RunningSharing {
    std::function<void()> stop_host;          // closes connections with "paylasim durduruldu"
    std::function<void()> cancel_tasks;       // the sharing's background tasks, not awaited
    std::function<void()> send_event_stop;    // stop message to the host-event thread, non-waiting
    std::function<void()> request_host_stop;  // stop flag and Stop command, non-waiting
    std::function<void()> request_input_stop; // asks the input worker to end its loop
    std::optional<std::thread> input_worker;  // "ryn-girdi"
    std::function<void()> stop_capture;       // waits at most 4 s itself
};

// Hosting control (sharing start and stop) as the shell uses it. Filled in by hosting control.
class HostingControl {
public:
    virtual ~HostingControl() = default;
    virtual bool running_or_starting() = 0;
    // A viewer's session is open on this host, or a viewer waits for the consent prompt's answer.
    // Hosting control answers it; the default is for stand-ins that never host anybody.
    virtual bool session_or_consent_pending() { return false; }
    virtual void cancel_pending_consent() = 0;

    enum class Take { Busy, None, Taken };
    // Without waiting: Busy when another task holds the hosting lock, None when sharing is off,
    // else the running sharing (the slot is left empty). `release` gives the lock back.
    virtual Take take_running_sharing(RunningSharing& out, std::function<void()>& release) = 0;
    // The tray's stop: runs on the asynchronous runtime, never on the caller's thread.
    virtual void stop_sharing_from_tray() = 0;
    // Starts sharing with the current settings (nothing to do when it already runs) on the
    // asynchronous runtime; `done` gets the command error when it could not start. Used to resume
    // sharing after an update. Never waits on the caller's thread.
    virtual void start_sharing(std::function<void(std::optional<wire::CommandError>)> done) = 0;
    // A change of the audit log's failing state: the host notice `tip` with `message`, then the
    // host state again (its one-line notice follows the audit state). Stand-ins host nobody and
    // have nobody to tell.
    virtual void announce_audit_state(const std::string& /*tip*/, const std::string& /*message*/) {}
};

// The viewer's open connection as the shell uses it. Filled in by the viewer side.
class ViewerConnectionSlot {
public:
    virtual ~ViewerConnectionSlot() = default;
    virtual bool has_open_connection() = 0;
    virtual void close_active_viewer() = 0;
};

// Nothing running: used until hosting control and the viewer side are wired in.
class IdleHosting final : public HostingControl {
public:
    bool running_or_starting() override { return false; }
    void cancel_pending_consent() override {}
    Take take_running_sharing(RunningSharing&, std::function<void()>&) override { return Take::None; }
    void stop_sharing_from_tray() override {}
    void start_sharing(std::function<void(std::optional<wire::CommandError>)> done) override {
        if (done) done(wire::CommandError{"internal", "Paylaşım bu sürümde başlatılamıyor."});
    }
};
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

    std::shared_ptr<HostingControl> hosting = std::make_shared<IdleHosting>();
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
