#pragma once
// The shell's side of the settings commands: the view for the page, and a save with its audit
// rows, the limiter renewal after an access-code change and the "ryn://settings-changed" event.
// Restarting a running sharing after a save belongs to hosting control.

#include <optional>
#include <string>

#include "app/settings/settings_validation.hpp"
#include "app/settings/settings_view.hpp"
#include "app/shell/app_state.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace ryn::app::shell {

settings::SettingsView current_settings_view(AppState& state);

struct SettingsSetReply {
    settings::SettingsSaveOutcome outcome;
    std::string json;  // {"settings": view, "host_restarted": false, "warning": null}
};

// Runs on a blocking thread of the runtime.
base::Result<SettingsSetReply, wire::CommandError> save_settings_from_page(AppState& state, platform::desktop::DesktopShell* shell,
                                                                        const settings::SettingsInput& input,
                                                                        const base::SecretBytes* new_pin,
                                                                        const settings::SystemFacts& facts);

}  // namespace ryn::app::shell
