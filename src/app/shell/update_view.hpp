#pragma once
// What the updater reads of the rest of the application: whether a remote session is open or
// being opened, whether sharing runs, and the state as the front end receives it.

#include <string>

#include "app/shell/app_state.hpp"
#include "updater/update_state.hpp"

namespace ryn::app::shell {

// A host session or a pending consent request, an open viewer connection, or a running connect
// attempt; each asked on its own, never two locks at once.
bool session_active(AppState& state);

// The state with `session_active` and `sharing` (running or starting).
updater::UpdateStateView update_state_view(AppState& state, updater::UpdateState copy);

// The payload of "ryn://update-state" and the reply of `update_state`.
std::string update_state_json(AppState& state);

}  // namespace ryn::app::shell
