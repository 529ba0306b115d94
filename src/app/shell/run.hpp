#pragma once
// The program's whole life: fault handlers first, the "--durum" report, the event sink, the
// single-instance guard, the window, start-up, the event loop and the exit sequence. Returns the
// process exit code: 0 after a normal end, the report or a second launch; 1 when the window
// cannot be built or start-up cannot continue; 101 when the page cannot be prepared.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "app/shell/command_table.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace ryn::app::shell {

// What the command surface is built with, once start-up made the state and the runtime runs.
struct ShellServices {
    std::shared_ptr<AppState> state;
    asio::any_io_executor runtime;
    platform::desktop::DesktopShell* shell = nullptr;  // lives until after CommandTable::stop()
};

struct RunOptions {
    // Builds what answers the page's commands; without it every command is answered as internal.
    std::function<std::shared_ptr<CommandTable>(const ShellServices&)> commands;
    // Runs once the shared state exists, before any event is handled: the place where hosting
    // control and the viewer side are plugged in.
    std::function<void(AppState&)> wire_state;
    // The desktop the program shows itself in; the GTK window when empty.
    std::function<std::unique_ptr<platform::desktop::DesktopShell>(std::string& error)> desktop;
    // The front end's files; without them (or without their "index.html") a placeholder page.
    platform::desktop::PageFiles front_end;
    // The program the update's relauncher starts once the installation is over; the running
    // executable when empty.
    std::filesystem::path program_after_update;
};

int run(int argc, char** argv, RunOptions options = {});

// What a second launch says on its terminal once the running copy took it: that copy was asked to
// bring its window forward, on the display it named (control characters left out).
std::string forwarded_launch_text(const std::string& running_display);

// "açılış hatası: " + message to the log, then a modal error box (stderr without a display).
void show_fatal_error(const std::string& message);

}  // namespace ryn::app::shell
