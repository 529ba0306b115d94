// Asks one X window to close as a window manager's close button does: a WM_DELETE_WINDOW message
// of the WM_PROTOCOLS kind, sent to the window itself. For tests on a bare X server, where no
// window manager is there to do it.
//   ryn_x_window_close <window-id>
// Uses $DISPLAY. The window id is decimal or 0x-hexadecimal, as xdotool prints it.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (r == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <window-id>\n", argv[0]);
        return 2;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const auto w = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (geo == nullptr) {
        std::fprintf(stderr, "no such window\n");
        xcb_disconnect(c);
        return 1;
    }
    std::free(geo);
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    const xcb_atom_t del = atom(c, "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || del == XCB_ATOM_NONE) {
        std::fprintf(stderr, "the window manager atoms cannot be made\n");
        xcb_disconnect(c);
        return 1;
    }
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = protocols;
    ev.data.data32[0] = del;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_void_cookie_t sent =
        xcb_send_event_checked(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_generic_error_t* err = xcb_request_check(c, sent);
    xcb_disconnect(c);
    if (err != nullptr) {
        std::fprintf(stderr, "the message was not sent (X error %u)\n", err->error_code);
        std::free(err);
        return 1;
    }
    return 0;
}
