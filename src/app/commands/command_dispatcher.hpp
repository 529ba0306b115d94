#pragma once
// The command table: every name the page may call, matched exactly, its arguments read by the
// rules of their types, and the body run inline (the eleven synchronous commands, answered before
// dispatch returns) or as a detached task on the asynchronous runtime (the others, which read
// their arguments inside the task too).

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/command_table.hpp"
#include "identity/known_hosts.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::app::commands {

class FilePickerGate;

// What the command bodies use beside the shared state.
struct CommandServices {
    asio::any_io_executor runtime;                 // asynchronous bodies run here
    std::shared_ptr<viewer::ViewerState> viewer;   // the viewer side; null while not wired in
    std::function<void()> request_exit;            // app_exit: the shell's exit with code 0
    asio::any_io_executor blocking;                // their file and database work; the runtime when empty
    // Sends a named event with its JSON payload to the page, from any thread; may be empty.
    std::function<void(std::string_view name, std::string payload)> emit;
    // The known hosts as the viewer edits them (one access for every writer of the list).
    std::shared_ptr<identity::SettingsAccess> known_hosts;
    // The desktop's file dialog for ft_pick_files; without it a pick answers that no dialog opened.
    std::shared_ptr<FilePickerGate> picker;
};

enum class CommandKind { sync, async };

// The kind of a table name; nothing for a name the table does not hold.
std::optional<CommandKind> command_kind(std::string_view name);

// Kind "unavailable": a command whose part of the program this build does not have yet.
wire::CommandError command_unavailable_error();

class CommandDispatcher final : public shell::CommandTable {
public:
    explicit CommandDispatcher(CommandServices services);
    bool dispatch(const std::shared_ptr<shell::AppState>& state, const std::string& name, std::string args_json,
                  shell::CommandReply reply) override;

private:
    std::shared_ptr<CommandServices> services_;
};

// The shell's texts of its own rejections.
std::string missing_state_text(std::string_view command);

}  // namespace ryn::app::commands
