#include "app/shell/settings_commands.hpp"

#include <nlohmann/json.hpp>

namespace ryn::app {

SettingsView current_settings_view(AppState& state) {
    return make_settings_view(state.settings->copy(), state.downloads_dir);
}

Result<SettingsSetReply, protocol::CommandError> save_settings_from_page(AppState& state, desktop::DesktopShell* shell,
                                                                        const SettingsInput& input,
                                                                        const protect::SecretBytes* new_pin,
                                                                        const SystemFacts& facts) {
    auto saved = validate_and_save_settings(*state.settings, input, new_pin, facts, share_dir_context(state.data_dir));
    if (!saved) return Err{saved.error()};
    if (saved->pin_changed) state.renew_limiter();
    write_settings_audit(*state.audit, settings_change_detail(saved->previous, saved->current, saved->pin_changed),
                         saved->previous.needs_review);
    const std::string view = write_settings_view_json(current_settings_view(state));
    if (shell != nullptr) {
        shell->post([shell, view] { shell->emit_event(kSettingsChangedEvent, view); });
    }
    std::string json = "{\"settings\":" + view + ",\"host_restarted\":false,\"warning\":null}";
    return SettingsSetReply{std::move(*saved), std::move(json)};
}

}  // namespace ryn::app
