#pragma once
// The page shown in the main window until the front end is built into the program.

#include <string>

namespace ryn::app::shell {

std::string placeholder_page();

}  // namespace ryn::app::shell
