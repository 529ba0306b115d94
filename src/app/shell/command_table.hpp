#pragma once
// Where the page's named commands go. The command surface fills the table; the shell hands every
// command it receives to it, with the shared state, and sends the reply back to the page.

#include <functional>
#include <memory>
#include <string>

#include "app/shell/app_state.hpp"
#include "base/result.hpp"
#include "wire/command_error.hpp"

namespace ryn::app {

// The JSON text of the success value, or the command's error.
using CommandReply = std::function<void(Result<std::string, protocol::CommandError> outcome)>;

class CommandTable {
public:
    virtual ~CommandTable() = default;
    // `args_json` is the object of named arguments; `reply` is called exactly once, on any thread.
    virtual void dispatch(const std::shared_ptr<AppState>& state, const std::string& name, const std::string& args_json,
                          CommandReply reply) = 0;
};

}  // namespace ryn::app
