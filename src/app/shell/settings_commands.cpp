/*
 * Carries a settings save through its follow-up steps: validation and storing, limiter renewal,
 * audit rows, then the event and the reply. A refused save returns before any of them, so the page
 * sees only its error. The view is built once from the stored settings and serves both the event
 * and the reply, which therefore agree.
 */
#include "app/shell/settings_commands.hpp"

#include <nlohmann/json.hpp>

namespace ryn::app::shell {

settings::SettingsView current_settings_view(AppState& state) {
    return settings::make_settings_view(state.settings->copy(), state.downloads_dir);
}

base::Result<SettingsSetReply, wire::CommandError> save_settings_from_page(AppState& state, platform::desktop::DesktopShell* shell,
                                                                        const settings::SettingsInput& input,
                                                                        const base::SecretBytes* new_pin,
                                                                        const settings::SystemFacts& facts) {
    auto saved = settings::validate_and_save_settings(*state.settings, input, new_pin, facts, settings::share_dir_context(state.data_dir));
    if (!saved) return base::Err{saved.error()};
    if (saved->pin_changed) state.renew_limiter();
    settings::write_settings_audit(*state.audit, settings::settings_change_detail(saved->previous, saved->current, saved->pin_changed),
                         saved->previous.needs_review);
    const std::string view = settings::write_settings_view_json(current_settings_view(state));
    if (shell != nullptr) {
        // The event is queued on the shell, so this call may return before it is sent. The text is
        // captured by value for that reason, and the shell behind the raw pointer must outlive the
        // queued task.
        shell->post([shell, view] { shell->emit_event(settings::kSettingsChangedEvent, view); });
    }
    // The view is already JSON and goes in without quotes or escaping.
    std::string json = "{\"settings\":" + view + ",\"host_restarted\":false,\"warning\":null}";
    return SettingsSetReply{std::move(*saved), std::move(json)};
}

}  // namespace ryn::app::shell
