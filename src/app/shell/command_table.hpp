#pragma once
// Where the page's named commands go. The command surface fills the table; the shell hands every
// command it receives to it, with the shared state, and sends the reply back to the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/shell/app_state.hpp"
#include "base/result.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::shell {

// A reply that is the JSON text of the value.
struct CommandJson {
    std::string json;
};
// A binary reply (the video poll's).
struct CommandBytes {
    std::vector<std::uint8_t> bytes;
};
// A plain-text rejection of the shell's own: unknown command, bad argument, missing state.
struct CommandRejection {
    std::string text;
};
using CommandOutcome = std::variant<CommandJson, CommandBytes, wire::CommandError, CommandRejection>;

// Called exactly once per handled call, on any thread.
using CommandReply = std::function<void(CommandOutcome outcome)>;

class CommandTable {
public:
    virtual ~CommandTable() = default;
    // `args_json` is the object of named arguments (taken by value: the table wipes what it held
    // an access code in). False, with `reply` never called, for a name the table does not know.
    // `state` may be null: a known command is then rejected with the shell's state text.
    virtual bool dispatch(const std::shared_ptr<AppState>& state, const std::string& name, std::string args_json,
                          CommandReply reply) = 0;
    // Called once after the event loop ended and the exit sequence ran, while the runtime still
    // runs: whatever the commands started must have ended when this returns.
    virtual void stop() {}
    // The JSON object the page receives for a failed command.
    virtual std::string write_error(const wire::CommandError& error) const;
};

}  // namespace ryn::app::shell
