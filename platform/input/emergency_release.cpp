// Everything emergency_release() touches is fixed before the first fault: a plain record reached
// through one atomic pointer, and a connection nobody else uses, so raw requests written behind
// the X library's back cannot interleave with its own. Only write, poll, read and clock_gettime
// are called on the signal path.

#include "platform/input/emergency_release.hpp"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/input/scan_codes.hpp"
#include "platform/x11/connect.hpp"

namespace ryn::platform::input {

namespace {

struct Prepared {
    // Kept (never used again) so that the open connection stays reachable for the process's life.
    xcb_connection_t* connection = nullptr;
    int fd = -1;
    std::uint8_t xtest_opcode = 0;
    std::uint8_t min_keycode = 8;
    std::uint8_t max_keycode = 255;
    bool has_symbol[256] = {};
};

std::atomic<const Prepared*> g_prepared{nullptr};
std::mutex g_prepare_mutex;

std::int64_t monotonic_ms() noexcept {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ms_left(std::int64_t deadline) noexcept {
    const std::int64_t left = deadline - monotonic_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Writes all of `data` (the socket may be non-blocking) before the deadline.
bool write_all(int fd, const std::uint8_t* data, std::size_t size, std::int64_t deadline) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p {fd, POLLOUT, 0};
            if (::poll(&p, 1, ms_left(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Waits until a reply (first byte 1) arrives; errors for single releases (first byte 0) are read
// past. Every unit the server sends here is 32 bytes: no events are selected on this connection.
bool await_reply(int fd, std::int64_t deadline) noexcept {
    std::uint8_t unit[32];
    std::size_t have = 0;
    for (;;) {
        struct pollfd p {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::read(fd, unit + have, sizeof unit - have);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        if (have < sizeof unit) continue;
        if (unit[0] == 1) return true;
        have = 0;
    }
}

}  // namespace

bool prepare_emergency_release(const std::string& display) {
    std::lock_guard lock(g_prepare_mutex);
    if (g_prepared.load() != nullptr) return true;
    int screen_number = 0;
    xcb_connection_t* c = x11::connect(display, &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    auto fail = [c] {
        xcb_disconnect(c);
        return false;
    };
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (ext == nullptr || !ext->present) return fail();
    auto* version = xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr);
    if (version == nullptr) return fail();
    std::free(version);

    auto prepared = std::make_unique<Prepared>();
    prepared->xtest_opcode = ext->major_opcode;
    prepared->min_keycode = setup->min_keycode;
    prepared->max_keycode = setup->max_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    if (map == nullptr) return fail();
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
        for (int s = 0; s < per; ++s) {
            if (syms[k * per + s] != 0) {
                prepared->has_symbol[setup->min_keycode + k] = true;
                break;
            }
        }
    }
    std::free(map);
    if (xcb_flush(c) <= 0) return fail();
    prepared->fd = xcb_get_file_descriptor(c);
    prepared->connection = c;
    // The connection stays open for the rest of the process and the library never touches it
    // again: from here on only raw requests go out on its socket.
    g_prepared.store(prepared.release());
    return true;
}

bool emergency_release_prepared() noexcept { return g_prepared.load() != nullptr; }

bool emergency_release(std::span<const InjectAction> releases, int wait_ms) noexcept {
    const Prepared* p = g_prepared.load();
    if (p == nullptr) return false;
    const std::int64_t deadline = monotonic_ms() + (wait_ms < 0 ? 0 : wait_ms);
    for (const InjectAction& a : releases) {
        std::uint8_t type = 0;
        std::uint8_t detail = 0;
        if (a.kind == ActionKind::Button && a.button < 5) {
            type = XCB_BUTTON_RELEASE;
            detail = kXButtons[a.button];
        } else if (a.kind == ActionKind::Key) {
            const auto code = evdev_keycode_for_scan(a.scan, a.extended);
            if (!code || *code < p->min_keycode || *code > p->max_keycode || !p->has_symbol[*code]) continue;
            type = XCB_KEY_RELEASE;
            detail = *code;
        } else {
            continue;
        }
        xcb_test_fake_input_request_t req;
        std::memset(&req, 0, sizeof req);
        req.major_opcode = p->xtest_opcode;
        req.minor_opcode = XCB_TEST_FAKE_INPUT;
        req.length = sizeof req / 4;
        req.type = type;
        req.detail = detail;
        req.time = XCB_CURRENT_TIME;
        req.root = XCB_NONE;
        if (!write_all(p->fd, reinterpret_cast<const std::uint8_t*>(&req), sizeof req, deadline)) return false;
    }
    // A round trip: once its reply is here, the server has applied every release before it.
    xcb_get_input_focus_request_t focus;
    std::memset(&focus, 0, sizeof focus);
    focus.major_opcode = XCB_GET_INPUT_FOCUS;
    focus.length = sizeof focus / 4;
    if (!write_all(p->fd, reinterpret_cast<const std::uint8_t*>(&focus), sizeof focus, deadline)) return false;
    return await_reply(p->fd, deadline);
}

}  // namespace ryn::platform::input
