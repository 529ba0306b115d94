#pragma once
// The main window's close behaviour and the tray icon: while sharing runs a close only hides the
// window (when the tray icon is shown); while a session is open (this side viewing another
// computer, or a viewer connected to this one) the page is asked to confirm, with the reason
// "viewer_session", "host_session" or "viewer_and_host_session", and a second close within 5 s
// goes through. The tray menu shows the window, stops
// sharing or ends the program.

#include <chrono>
#include <string>

#include "app/shell/app_state.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace ryn::app::shell {

inline constexpr const char* kTrayId = "ana";
inline constexpr const char* kCloseRequestedEvent = "ryn://close-requested";

// True: let the window close. `state` may be null (start-up has not finished).
bool handle_close_request(AppState* state, platform::desktop::DesktopShell& shell, std::chrono::steady_clock::time_point now);

void show_main_window(platform::desktop::DesktopShell& shell);
// Builds the tray icon; a failure is logged and the program goes on without one.
void build_tray_icon(platform::desktop::DesktopShell& shell);
void on_tray_menu_event(AppState* state, platform::desktop::DesktopShell& shell, const std::string& item_id);

}  // namespace ryn::app::shell
