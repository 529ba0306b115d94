/*
 * Calls from the program end up in public fields, which a test reads afterwards or sets beforehand
 * to choose an outcome. The stored callbacks and command handler let the test play the user's part
 * by calling them directly. Nothing is locked and no loop runs, so everything happens on the
 * calling thread.
 */
#pragma once
// A desktop without a screen: records what the program asks of the window and the tray.

#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/desktop_shell.hpp"

namespace ryn::testing {

class FakeDesktopShell final : public platform::desktop::DesktopShell {
public:
    void set_callbacks(platform::desktop::DesktopCallbacks c) override { callbacks = std::move(c); }
    void set_command_handler(platform::desktop::CommandHandler h) override { command_handler = std::move(h); }
    void load_page(const std::string& html) override { page = html; }
    void load_front_end(platform::desktop::PageFiles files) override { front_end = std::move(files); }
    void show_main_window() override {
        visible = true;
        ++show_calls;
    }
    void hide_main_window() override { visible = false; }
    bool main_window_visible() override { return visible; }
    // Counted apart from show_main_window, so a test can tell which of the two made the window
    // visible.
    void reveal_main_window() override {
        ++reveal_calls;
        visible = true;
    }
    void request_attention() override { ++attention_requests; }
    bool build_tray(const std::string& tooltip, const std::vector<platform::desktop::TrayMenuItem>& items, std::string& error) override {
        // A failed build returns before anything is stored, so the tray fields keep their earlier
        // values.
        if (tray_fails) {
            error = "simge yok";
            return false;
        }
        tray_tooltip = tooltip;
        tray_items = items;
        tray_built = true;
        return true;
    }
    // A tray that was built but has no place on the panel counts as unavailable; clear
    // tray_embedded to play that case.
    bool tray_available() override { return tray_built && tray_embedded; }
    void set_tray_tooltip(const std::string& text) override { tray_tooltip = text; }
    void emit_event(const std::string& name, const std::string& payload) override { events.emplace_back(name, payload); }
    // Runs the task before returning, so its effects are visible at once and a lock held by the
    // caller is still held.
    void post(std::function<void()> task) override { task(); }
    // Returns immediately with the code of an earlier quit, or 0.
    int run() override { return exit_code; }
    void quit(int code) override {
        exit_code = code;
        quit_called = true;
    }
    void* native_main_window() override { return nullptr; }
    platform::desktop::PageFiles front_end;

    platform::desktop::DesktopCallbacks callbacks;
    platform::desktop::CommandHandler command_handler;
    std::string page;
    bool visible = true;
    int show_calls = 0;
    int reveal_calls = 0;
    int attention_requests = 0;
    bool tray_fails = false;
    bool tray_built = false;
    bool tray_embedded = true;
    std::string tray_tooltip;
    std::vector<platform::desktop::TrayMenuItem> tray_items;
    std::vector<std::pair<std::string, std::string>> events;
    int exit_code = 0;
    bool quit_called = false;
};

}  // namespace ryn::testing
