/*
 * Adapts the application's shared state to the interface the viewer engine calls. Most methods
 * forward to a part of that state. Those that read settings hold the settings mutex while they
 * copy values out, so the caller gets its own data and needs no lock. Events leave through the
 * emitter, and blocking work goes to a separate executor.
 */
#include "app/commands/app_viewer_host.hpp"

#include "app/audit/audit_log.hpp"
#include "base/blocking_work.hpp"

namespace ryn::app::commands {

base::Status<std::string> CallbackEmitter::emit(std::string_view name, std::string payload) {
    if (!emit_) return base::Err{std::string("olay gönderilemedi: pencere yok")};
    emit_(name, std::move(payload));
    return base::ok;
}

AppViewerHost::AppViewerHost(std::shared_ptr<shell::AppState> state, EmitEvent emit, asio::any_io_executor runtime,
                             asio::any_io_executor blocking)
    : state_(std::move(state)),
      emitter_(std::move(emit)),
      known_hosts_(state_->settings),
      runtime_(std::move(runtime)),
      blocking_(std::move(blocking)) {}

void AppViewerHost::audit_insert(const viewer::AuditRow& row) {
    audit::audit_insert(*state_->audit, audit::AuditRowInput{row.tip, row.yon, row.karsi, row.parmak_izi, row.detay});
}

std::string AppViewerHost::viewer_name() {
    std::lock_guard lock(state_->settings->mutex());
    return state_->settings->settings().viewer_name;
}

std::optional<std::string> AppViewerHost::downloads_folder() {
    if (!state_->downloads_dir) return std::nullopt;
    return state_->downloads_dir->string();
}

rendezvous::RendezvousSetting AppViewerHost::rendezvous_setting() {
    std::lock_guard lock(state_->settings->mutex());
    const settings::Settings& s = state_->settings->settings();
    // All three values are read under one lock, so they belong to the same state of the settings.
    return rendezvous::rendezvous_config_from_settings({s.internet_enabled, s.rendezvous_server, s.rendezvous_fingerprint});
}

asio::awaitable<void> AppViewerHost::run_blocking(std::function<void()> work) {
    // Named first: g++ 12 destroys a coroutine built inside the co_await expression twice.
    auto on_pool = base::run_blocking(blocking_, std::move(work));
    co_await std::move(on_pool);
}

}  // namespace ryn::app::commands
