/*
 * Gives the viewer its own copy of the known-hosts list, taken once under the settings lock, and
 * writes the list back into the shared settings on each save.
 */
#include "app/shell/known_hosts_access.hpp"

#include "logs/text_log.hpp"

namespace ryn::app::shell {

KnownHostsAccess::KnownHostsAccess(std::shared_ptr<settings::SettingsStore> store) : store_(std::move(store)) {
    std::lock_guard lock(store_->mutex());
    mirror_.known_hosts = store_->settings().known_hosts;
}

base::Status<std::string> KnownHostsAccess::save_settings(const identity::Settings& settings) {
    // Called with the settings lock held by the viewer.
    settings::Settings& record = store_->settings();
    // The old list is kept so that a failed save leaves the shared record as it was.
    std::vector<identity::KnownHost> previous = record.known_hosts;
    record.known_hosts = settings.known_hosts;
    auto saved = store_->save_locked(record, settings::SaveKind::Implicit);
    if (!saved) record.known_hosts = std::move(previous);
    return saved;
}

void KnownHostsAccess::log_line(std::string_view file_name, std::string_view text) { logs::log_line(file_name, text); }

}  // namespace ryn::app::shell
