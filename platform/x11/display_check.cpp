/*
 * Tests the session's display by opening a connection through the retrying connect and closing it
 * at once.
 */
#include "platform/x11/display_check.hpp"

#include <cstdlib>

#include "platform/x11/connect.hpp"

namespace ryn::platform::x11 {

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? std::string(name) : std::string();
}

DisplayProblem check_display() {
    const std::string name = display_name();
    if (name.empty()) return DisplayProblem::not_set;
    xcb_connection_t* c = connect(name);
    // Read before the disconnect, which frees the connection whether or not it had failed.
    const bool failed = xcb_connection_has_error(c) != 0;
    xcb_disconnect(c);
    return failed ? DisplayProblem::unreachable : DisplayProblem::none;
}

}  // namespace ryn::platform::x11
