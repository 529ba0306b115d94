#pragma once
// The whole command surface of the running program: the dispatcher with its services, the viewer
// engine's state and services, hosting control installed into the state, and the blocking pool the
// command bodies hand their file and database work to. Built by the shell once start-up made the
// state; stopped after the exit sequence, while the runtime still runs.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>

#include "app/commands/app_viewer_host.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/commands/file_commands.hpp"
#include "app/shell/run.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::app::commands {

class CommandSurface final : public shell::CommandTable {
public:
    // `start_pick`: opens the desktop's file dialog (none: ft_pick_files answers that it could not).
    CommandSurface(std::shared_ptr<shell::AppState> state, asio::any_io_executor runtime, EmitEvent emit,
                   std::function<void()> request_exit, FilePickerGate::Start start_pick = {});
    ~CommandSurface() override;

    bool dispatch(const std::shared_ptr<shell::AppState>& state, const std::string& name, std::string args_json,
                  shell::CommandReply reply) override;
    // Answers a file dialog still open, ends a sharing still running and closes hosting control to
    // new starts, ends the viewer's attempt, connection and tasks (each bounded), then the blocking
    // pool: afterwards neither side has a task left on the runtime.
    void stop() override;
    std::string write_error(const wire::CommandError& error) const override;

private:
    std::shared_ptr<shell::AppState> state_;
    asio::any_io_executor runtime_;
    asio::thread_pool blocking_{2};
    std::shared_ptr<AppViewerHost> host_;
    std::shared_ptr<viewer::ViewerState> viewer_;
    std::shared_ptr<FilePickerGate> picker_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
    bool stopped_ = false;
};

// The product's surface over the shell's window: hosting control installed into the state with the
// shell as its desktop, events go to the page through the shell's loop, app_exit quits the loop
// with exit code 0.
std::shared_ptr<shell::CommandTable> make_command_surface(const shell::ShellServices& services);

}  // namespace ryn::app::commands
