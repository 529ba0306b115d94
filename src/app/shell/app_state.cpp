/*
 * Holds the shared application state's constructor and its locked accessors. The limiter and the
 * notices each have their own mutex, held just long enough to copy or replace the value, so
 * callers work on what they received without a lock.
 */
#include "app/shell/app_state.hpp"

namespace ryn::app::shell {

namespace {

// A base lock of 60 s, 10 failures within a 60 s window for the global lock.
std::shared_ptr<host::admission::AttemptLimiter> new_limiter() {
    return host::admission::AttemptLimiter::create(std::chrono::seconds(60), 10, std::chrono::seconds(60));
}

}  // namespace

AppState::AppState(std::filesystem::path data_dir_in, identity::DeviceIdentity identity_in,
                   std::shared_ptr<audit::AuditLog> audit_in, std::shared_ptr<settings::SettingsStore> settings_in,
                   std::vector<AppNotice> notices, std::optional<std::filesystem::path> downloads_dir_in)
    : data_dir(std::move(data_dir_in)),
      identity(std::move(identity_in)),
      downloads_dir(std::move(downloads_dir_in)),
      audit(std::move(audit_in)),
      settings(std::move(settings_in)),
      limiter_(new_limiter()),
      notices_(std::move(notices)) {}

// Returns a shared pointer by value, so a caller's limiter stays alive even if renew_limiter
// replaces it a moment later.
std::shared_ptr<host::admission::AttemptLimiter> AppState::current_limiter() {
    std::lock_guard lock(limiter_mutex_);
    return limiter_;
}

void AppState::renew_limiter() {
    // Built before the lock is taken, so readers do not wait for the construction. The new limiter
    // starts without the old one's counts.
    auto fresh = new_limiter();
    std::lock_guard lock(limiter_mutex_);
    limiter_ = std::move(fresh);
}

std::vector<AppNotice> AppState::copy_notices() {
    std::lock_guard lock(notices_mutex_);
    return notices_;
}

}  // namespace ryn::app::shell
