#pragma once
// The desktop around the program: the main window "main" with its web view, the tray icon "ana"
// with its menu, events pushed to the page, and the event loop. All calls except post() and
// quit() are made on the loop's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/file_dialog.hpp"

namespace ryn::platform::desktop {

struct TrayMenuItem {
    std::string id;
    std::string text;
};

// The answer to one command of the page: `ok` with the value, or not with the JSON of the error
// record. The value is JSON text, or raw bytes that the page receives as an ArrayBuffer.
struct CommandResponse {
    CommandResponse() = default;
    CommandResponse(bool ok_, std::string body_, bool binary_ = false, bool not_found_ = false)
        : ok(ok_), body(std::move(body_)), binary(binary_), not_found(not_found_) {}
    bool ok = false;
    std::string body;
    bool binary = false;
    bool not_found = false;  // no command of that name
};
// Callable once, from any thread.
using CommandAnswer = std::function<void(CommandResponse response)>;
// A named command of the page with the JSON object of its arguments.
using CommandHandler = std::function<void(const std::string& name, const std::string& args_json, CommandAnswer answer)>;

// The front end's files: the bytes of the file at a path below the front end's root
// ("index.html", "assets/app.js"), nothing when there is none.
using PageFiles = std::function<std::optional<std::string>(std::string_view path)>;

struct DesktopCallbacks {
    // A close request of the main window: return true to let the window close (which ends the
    // loop), false to hold it back.
    std::function<bool()> on_close_request;
    std::function<void(const std::string& item_id)> on_tray_menu;
    // A left-button click on the tray icon, on release.
    std::function<void()> on_tray_activate;
};

class DesktopShell {
public:
    virtual ~DesktopShell() = default;

    virtual void set_callbacks(DesktopCallbacks callbacks) = 0;
    // Commands the page sends with `window.ryn.invoke(name, args)`, which returns a promise.
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Shows the page (an HTML text) in the main window. The page reaches the program only through
    // `window.ryn` (invoke, listen); it cannot navigate away to other content.
    virtual void load_page(const std::string& html) = 0;
    // Shows the front end: its "index.html" first, every other file the page asks for after.
    virtual void load_front_end(PageFiles files) = 0;
    // Un-minimises, shows and focuses the main window.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    virtual bool main_window_visible() = 0;
    // Shows a hidden main window without un-minimising or focusing it.
    virtual void reveal_main_window() {
        if (!main_window_visible()) show_main_window();
    }
    // Asks for the user's attention (the taskbar entry flashes) until the window gets the focus.
    virtual void request_attention() {}
    // Builds the tray icon; an error text when it cannot be made.
    virtual bool build_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items, std::string& error) = 0;
    // The tray icon counts only while a tray host shows it.
    virtual bool tray_available() = 0;
    virtual void set_tray_tooltip(const std::string& text) = 0;
    // Delivers "name" with a JSON payload to the page's listeners.
    virtual void emit_event(const std::string& name, const std::string& payload_json) = 0;
    // Runs `task` on the loop's thread; callable from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Runs the loop until quit(); returns the exit code given to quit().
    virtual int run() = 0;
    virtual void quit(int exit_code) = 0;
    // The native window (GtkWindow*) to own dialogs, or null.
    virtual void* native_main_window() = 0;
    // The open-file dialog for files to send, on the loop's thread; a desktop without one answers
    // that it failed.
    virtual OpenFilesOutcome open_files_dialog(const std::string& title) {
        (void)title;
        return OpenFilesOutcome{true, "bu masaüstünde dosya seçme penceresi yok", {}};
    }
};

// Opens the display and builds the main window; nothing and an error text when there is no
// display or GTK cannot start.
std::unique_ptr<DesktopShell> make_gtk_desktop_shell(const std::string& title, std::string& error);

}  // namespace ryn::platform::desktop
