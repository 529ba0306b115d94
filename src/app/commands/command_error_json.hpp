#pragma once
// The JSON form in which a command's error reaches the front end.

#include <string>

#include "wire/command_error.hpp"

namespace ryn::app::commands {

using wire::CommandError;
using wire::IdentityPrompt;
using wire::new_command_error;

// {"kind","message"[,"technical"][,"reason"][,identity keys...]} with the keys in that order.
std::string write_command_error_json(const CommandError& error);

}  // namespace ryn::app::commands
