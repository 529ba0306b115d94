#pragma once
// The viewer answers its commands with the one command error record.

#include "wire/command_error.hpp"

namespace ryn::viewer {

using wire::CommandError;
using wire::IdentityPrompt;
using wire::new_command_error;

}  // namespace ryn::viewer
