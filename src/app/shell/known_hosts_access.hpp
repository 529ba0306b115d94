#pragma once
// The viewer's view of the settings: the known-hosts list behind the settings lock, saved as a
// side save (so it never replaces a settings file that start-up could not read).

#include <memory>

#include "app/settings/settings_store.hpp"
#include "identity/known_hosts.hpp"

namespace ryn::app::shell {

class KnownHostsAccess final : public identity::SettingsAccess {
public:
    explicit KnownHostsAccess(std::shared_ptr<settings::SettingsStore> store);

    std::mutex& settings_mutex() override { return store_->mutex(); }
    // The list as the viewer edits it; every change goes through save_settings.
    identity::Settings& settings() override { return mirror_; }
    base::Status<std::string> save_settings(const identity::Settings& settings) override;
    void log_line(std::string_view file_name, std::string_view text) override;

private:
    std::shared_ptr<settings::SettingsStore> store_;
    identity::Settings mirror_;
};

}  // namespace ryn::app::shell
