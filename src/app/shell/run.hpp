#pragma once
// The program's whole life: fault handlers first, the "--durum" report, the event sink, the
// single-instance guard, the window, start-up, the event loop and the exit sequence. Returns the
// process exit code: 0 after a normal end, the report or a second launch; 1 when the window
// cannot be built or start-up cannot continue; 101 when the page cannot be prepared.

#include <functional>
#include <memory>
#include <string>

#include "app/shell/command_table.hpp"

namespace ryn::app {

// `commands` answers the page's commands; without it every command is answered as unavailable.
// `wire_state` runs once the shared state exists, before any event is handled: the place where
// hosting control and the viewer side are plugged in.
int run(int argc, char** argv, std::shared_ptr<CommandTable> commands = nullptr,
        std::function<void(AppState&)> wire_state = nullptr);

// "açılış hatası: " + message to the log, then a modal error box (stderr without a display).
void show_fatal_error(const std::string& message);

}  // namespace ryn::app
