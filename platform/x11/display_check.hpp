#pragma once
// Whether the X display of this session can be used at all: the one question a program without a
// window must answer before it blames anything else.

#include <string>

namespace ryn::platform::x11 {

enum class DisplayProblem {
    none,         // the X server answered
    not_set,      // no display is named: DISPLAY is unset or empty
    unreachable,  // the named display has no X server, or the server refused this client
};

// Looks at $DISPLAY and, when it names one, opens and closes a connection to it.
DisplayProblem check_display();

// The display $DISPLAY names, or an empty text.
std::string display_name();

}  // namespace ryn::platform::x11
