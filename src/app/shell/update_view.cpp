/*
 * Joins the updater's own state with live answers from hosting and the viewer, then writes it as
 * JSON. The updater's part is copied first and the others are asked afterwards, so the parts can
 * stem from slightly different moments.
 */
#include "app/shell/update_view.hpp"

#include "app/shell/connect_attempt.hpp"
#include "text/app_version.hpp"
#include "updater/signature.hpp"

namespace ryn::app::shell {

bool session_active(AppState& state) {
    if (state.hosting && state.hosting->session_or_consent_pending()) return true;
    if (!state.viewer) return false;
    if (state.viewer->has_open_connection()) return true;
    // The probe is an optional second interface of the viewer; a viewer without it counts as
    // having no attempt under way.
    auto* attempt = dynamic_cast<ConnectAttemptProbe*>(state.viewer.get());
    return attempt != nullptr && attempt->connect_attempt_running();
}

updater::UpdateStateView update_state_view(AppState& state, updater::UpdateState copy) {
    updater::UpdateStateView view;
    view.state = std::move(copy);
    view.session_active = session_active(state);
    view.sharing = state.hosting && state.hosting->running_or_starting();
    // Once the updater exists its own key list decides, even when empty; the built-in keys count
    // only before that.
    view.configured = state.updater ? !state.updater->signing_keys.empty() : !updater::build_signing_keys().empty();
    return view;
}

std::string update_state_json(AppState& state) {
    updater::UpdateState copy;
    if (state.updater && state.updater->shared) {
        copy = state.updater->shared->snapshot();
    } else {
        // Before start-up has configured the updater: its initial state.
        copy.current_version = text::kAppVersion;
    }
    return updater::write_update_state_json(update_state_view(state, std::move(copy)));
}

}  // namespace ryn::app::shell
