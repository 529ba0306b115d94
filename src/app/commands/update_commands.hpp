#pragma once
// The update commands: `update_state` answered at once, `update_check`, `update_notes` and
// `update_install` with their work on the blocking pool; a started installation hands the
// installer to the watch, which ends the application once the installer runs.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/shell/app_state.hpp"
#include "updater/install.hpp"
#include "base/result.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::commands {

// What a started installation tells the page, and the installer for the watch.
struct InstallStarted {
    std::string version;
    std::string message;
    bool resume_share = false;
    std::unique_ptr<platform::launcher::InstallerProcess> process;
};

// Blocking: the session guard, the launch, the audit row "guncelleme_basladi" and the message.
base::Result<InstallStarted, wire::CommandError> begin_update_install(shell::AppState& state, bool force);

// {"version","resume_share","message"}
std::string write_install_started_json(const InstallStarted& started);

// A command's answer: its JSON text or its error.
using UpdateAnswer = std::variant<std::string, wire::CommandError>;

// The command bodies' work. `blocking` runs the network, file and installer work; `request_exit`
// is the shell's exit with code 0 (the installer watch's way out). Each answers JSON text or a
// command error.
asio::awaitable<UpdateAnswer> update_check_command(std::shared_ptr<shell::AppState> state,
                                                                                  bool download,
                                                                                  asio::any_io_executor blocking);
asio::awaitable<UpdateAnswer> update_notes_command(std::shared_ptr<shell::AppState> state,
                                                                                  asio::any_io_executor blocking);
asio::awaitable<UpdateAnswer> update_install_command(
    std::shared_ptr<shell::AppState> state, bool force, asio::any_io_executor blocking, std::function<void()> request_exit);

}  // namespace ryn::app::commands
