/*
 * Opens an X connection, retrying with growing pauses and returning the last attempt even if it
 * failed.
 */
#include "platform/x11/connect.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ryn::platform::x11 {

xcb_connection_t* connect(const std::string& display, int* screen, ConnectOptions options) {
    const char* name = display.empty() ? nullptr : display.c_str();
    int pause_ms = std::max(options.first_pause_ms, 0);
    for (int attempt = 1;; ++attempt) {
        int n = 0;
        xcb_connection_t* c = xcb_connect(name, &n);
        if (!xcb_connection_has_error(c) || attempt >= options.attempts) {
            if (screen) *screen = n;
            return c;
        }
        // A failed connection is still an allocated object and has to be released.
        xcb_disconnect(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        // The defaults pause 5, 10, 20, 40 and 80 ms, 155 ms over six attempts.
        pause_ms = std::min(pause_ms * 2, std::max(options.longest_pause_ms, 0));
    }
}

}  // namespace ryn::platform::x11
