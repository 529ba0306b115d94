#pragma once
// Opening a client connection to the X server.
//
// An X server resets when its last client leaves (unless it was started not to): it closes every
// connection it holds, including one that has just arrived and whose setup it has not answered
// yet, and then serves new connections as before. A program that closes its only connection and
// opens the next one at once can meet that moment, the more often the busier the machine, and
// would read a running server as unreachable. So a connection that fails is opened again a few
// times, with short growing pauses; once the reset is under way a new connection simply waits
// until the server is ready. A display that is not there at all costs the pauses once.

#include <xcb/xcb.h>

#include <string>

namespace ryn::platform::x11 {

struct ConnectOptions {
    int attempts = 6;            // connections opened at most
    int first_pause_ms = 5;      // pause after the first failure; doubles each time
    int longest_pause_ms = 80;
};

// The connection to `display` ($DISPLAY when empty). Never null: xcb_connection_has_error tells
// whether even the last attempt failed, and the caller disconnects it either way. `screen`, when
// given, receives the display's preferred screen number.
xcb_connection_t* connect(const std::string& display, int* screen = nullptr, ConnectOptions options = {});

}  // namespace ryn::platform::x11
