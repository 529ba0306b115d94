/*
 * Decides whether closing the main window may go ahead and carries out the tray menu's commands. A
 * close is let through, turned into hiding, or held while the page gets an event with the reason.
 * Both paths meet in AppState's exiting flag and hosting object.
 */
#include "app/shell/window_events.hpp"

#include "logs/text_log.hpp"

namespace ryn::app::shell {

bool handle_close_request(AppState* state, platform::desktop::DesktopShell& shell, std::chrono::steady_clock::time_point now) {
    if (state == nullptr || state->exiting.load()) return true;
    // Hiding needs the tray, whose menu brings the window back; without it the close goes on to
    // the session tests.
    if (state->hosting->running_or_starting() && shell.tray_available()) {
        shell.hide_main_window();
        return false;
    }
    // A close ends whatever session is open, the one this side views and the one a viewer has with
    // this host alike (whoever is connected is told that sharing stopped): the page asks first.
    const bool viewing = state->viewer->has_open_connection();
    const bool hosting = state->hosting->session_open();
    if (!viewing && !hosting) return true;
    std::lock_guard lock(state->last_close_mutex);
    // Only a close that asks sets the time: after asking at 0 s, one at 3 s goes through, one at 6
    // s asks again.
    if (state->last_close_request && now - *state->last_close_request < std::chrono::seconds(5)) return true;
    state->last_close_request = now;
    const char* reason = viewing && hosting ? "viewer_and_host_session" : viewing ? "viewer_session" : "host_session";
    shell.emit_event(kCloseRequestedEvent, std::string("{\"reason\":\"") + reason + "\"}");
    return false;
}

void show_main_window(platform::desktop::DesktopShell& shell) { shell.show_main_window(); }

void build_tray_icon(platform::desktop::DesktopShell& shell) {
    std::string error;
    const std::vector<platform::desktop::TrayMenuItem> items = {
        {"goster", "Pencereyi Göster"}, {"durdur", "Paylaşımı Durdur"}, {"cikis", "Çıkış"}};
    if (!shell.build_tray("T-VANO", items, error)) {
        logs::log_line(logs::kAppLog, "bildirim alanı simgesi oluşturulamadı: " + error);
    }
}

void on_tray_menu_event(AppState* state, platform::desktop::DesktopShell& shell, const std::string& item_id) {
    if (item_id == "goster") {
        show_main_window(shell);
    } else if (item_id == "durdur") {
        if (state != nullptr) state->hosting->stop_sharing_from_tray();
    } else if (item_id == "cikis") {
        // Set before quitting, so a close request arriving during the exit passes the first test.
        if (state != nullptr) state->exiting.store(true);
        shell.quit(0);
    }
}

}  // namespace ryn::app::shell
