/*
 * Draws pixels on the root window, sets RandR monitors and moves the pointer over one XCB
 * connection kept for the client's lifetime. Its operations return false at once when the
 * connection gave no screen. Drawing and pointer moves are queued and finished by one round trip,
 * while the monitor calls wait for the server's answer to their own request.
 */
#include "testing/x11/x11_draw.hpp"

#include <xcb/randr.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>

#include "platform/x11/connect.hpp"
#include <cstdlib>

namespace ryn::testing {

struct X11Client::Conn {
    xcb_connection_t* c;
    xcb_screen_t* s = nullptr;
    explicit Conn(const std::string& d) {
        // Retried like the product's own connections: the server can drop a new one as others leave.
        c = platform::x11::connect(d);
        // Returning here leaves `s` null, which ok() reports and which keeps the operations from
        // using a missing root window.
        if (xcb_connection_has_error(c)) return;
        s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // The server answers newer monitor requests only after the client names its version.
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    }
    ~Conn() { xcb_disconnect(c); }
    bool ok() const { return s != nullptr; }
    // The server handles one client's requests in order, so a reply to this small query shows that
    // everything queued before it has been processed; no reply means the connection broke.
    bool sync() {
        auto* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        std::free(r);
        return r != nullptr;
    }
};
namespace {
xcb_atom_t atom(X11Client::Conn& k, const std::string& name) {
    auto* r = xcb_intern_atom_reply(k.c, xcb_intern_atom(k.c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}
}  // namespace

X11Client::X11Client(const std::string& display) : k_(std::make_unique<Conn>(display)) {}
// Defined here, where Conn is complete, because unique_ptr needs the full type to delete it.
X11Client::~X11Client() = default;
bool X11Client::ok() const { return k_->ok(); }

bool X11Client::put_bgrx(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                         std::span<const std::uint8_t> pixels) {
    Conn& k = *k_;
    if (!k.ok() || pixels.size() < static_cast<std::size_t>(width) * height * 4) return false;
    xcb_gcontext_t gc = xcb_generate_id(k.c);
    xcb_create_gc(k.c, gc, k.s->root, 0, nullptr);
    // A core X request holds at most 262140 bytes, so the picture goes out in strips of about
    // 200000. A 1280x800 picture gets 200000 / 5120 = 39 rows a strip: 20 full strips and a last
    // one of 20 rows.
    const std::uint32_t rows_per = std::max<std::uint32_t>(1, 200000 / (width * 4));
    for (std::uint32_t r = 0; r < height; r += rows_per) {
        const std::uint32_t n = std::min(rows_per, height - r);
        xcb_put_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.s->root, gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(n), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + static_cast<std::int32_t>(r)), 0,
                      24, n * width * 4, pixels.data() + static_cast<std::size_t>(r) * width * 4);
    }
    xcb_free_gc(k.c, gc);
    return k.sync();
}

bool X11Client::set_monitor(const std::string& name, std::int32_t x, std::int32_t y, std::uint32_t width,
                            std::uint32_t height, bool primary) {
    Conn& k = *k_;
    if (!k.ok()) return false;
    // Sent by hand: the library's own request writer for this call miscounts the request length.
    struct __attribute__((packed)) {
        // libxcb fills in these two opcodes and the length when it sends. `outputs` stays 0, so no
        // output list follows and these 32 bytes are the whole request.
        std::uint8_t major, minor;
        std::uint16_t length;
        std::uint32_t window, name;
        std::uint8_t primary, automatic;
        std::uint16_t outputs;
        std::int16_t x, y;
        std::uint16_t width, height;
        std::uint32_t width_mm, height_mm;
    } req{};
    req.window = k.s->root;
    req.name = atom(k, name);
    req.primary = primary;
    req.x = static_cast<std::int16_t>(x);
    req.y = static_cast<std::int16_t>(y);
    req.width = static_cast<std::uint16_t>(width);
    req.height = static_cast<std::uint16_t>(height);
    req.width_mm = 300;
    req.height_mm = 200;
    xcb_protocol_request_t proto = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    iovec parts[3];
    // xcb_send_request uses the two entries before the one it is given for itself, so the request
    // sits in the third.
    parts[2].iov_base = &req;
    parts[2].iov_len = sizeof req;
    xcb_void_cookie_t ck = {xcb_send_request(k.c, XCB_REQUEST_CHECKED, parts + 2, &proto)};
    auto* e = xcb_request_check(k.c, ck);
    std::free(e);
    return e == nullptr;
}

bool X11Client::delete_monitor(const std::string& name) {
    Conn& k = *k_;
    if (!k.ok()) return false;
    auto* e = xcb_request_check(k.c, xcb_randr_delete_monitor_checked(k.c, k.s->root, atom(k, name)));
    std::free(e);
    return e == nullptr;
}

bool X11Client::warp_pointer(std::int32_t x, std::int32_t y) {
    Conn& k = *k_;
    if (!k.ok()) return false;
    // Without a source window the move is unconditional, and the target counts from the root's top
    // left corner.
    xcb_warp_pointer(k.c, XCB_NONE, k.s->root, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    return k.sync();
}

}  // namespace ryn::testing
