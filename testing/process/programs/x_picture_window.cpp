// A window that covers the whole X screen with a known picture and reports the input it receives,
// for tests that share that screen and drive it from afar:
//   ryn_x_picture_window
// Uses $DISPLAY. Prints "ready <width> <height>" once the picture is on screen, then one line per
// input event: "press <button> <x> <y>", "release <button> <x> <y>", "key <keycode> <keysym>",
// "keyup <keycode> <keysym>". Ends on SIGTERM or when the display goes away.
// A line "flip" on standard input paints the 64 × 64 block at the top left corner in the other of
// white and black and answers "flipped <unix-ms>" once the X server has done it (for latency
// measurements that watch that block arrive elsewhere). A line "step" paints the 64 × 64 block
// beside it in the next of a run of greys, so every step changes the screen whatever the pace of
// the steps and of the program that captures the screen (for frame-rate measurements).
// The picture is the pattern of ryn_h264_sample_writer's frame 0: colour bars over a grey ramp,
// scaled to the screen.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <string>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

void pattern_rgb(int x, int y, int w, int h, int& r, int& g, int& b) {
    static const int bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                   {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    if (y < h * 2 / 3) {
        const int* c = bars[x * 8 / w];
        r = c[0], g = c[1], b = c[2];
    } else {
        const int v = 16 + (219 * x) / (w - 1);
        r = g = b = v;
    }
}

}  // namespace

int main() {
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_no; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    const int w = screen->width_in_pixels;
    const int h = screen->height_in_pixels;

    xcb_window_t win = xcb_generate_id(c);
    const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const uint32_t values[] = {screen->black_pixel, 1,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
    xcb_map_window(c, win);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);

    // The picture, sent in strips that fit one request.
    std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
    const int strip = std::max(1, static_cast<int>((xcb_get_maximum_request_length(c) * 4 - 64) / (w * 4)));
    auto draw = [&] {
        for (int y0 = 0; y0 < h; y0 += strip) {
            const int rows = std::min(strip, h - y0);
            std::vector<uint8_t> px(static_cast<size_t>(w) * rows * 4);
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < w; ++x) {
                    int r, g, b;
                    pattern_rgb(x, y0 + y, w, h, r, g, b);
                    uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
                    p[0] = static_cast<uint8_t>(b), p[1] = static_cast<uint8_t>(g), p[2] = static_cast<uint8_t>(r), p[3] = 0;
                }
            }
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, static_cast<uint16_t>(w), static_cast<uint16_t>(rows), 0,
                          static_cast<int16_t>(y0), 0, screen->root_depth, static_cast<uint32_t>(px.size()), px.data());
        }
        xcb_flush(c);
    };

    // The first key symbol of every key code, to name the keys that arrive.
    const xcb_keycode_t min_code = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* map =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min_code, count), nullptr);
    auto keysym_of = [&](xcb_keycode_t code) -> uint32_t {
        if (map == nullptr || code < min_code || code - min_code >= count) return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        return syms[(code - min_code) * map->keysyms_per_keycode];
    };
    bool ready = false;
    bool white = false;
    std::string pending;
    bool stdin_open = true;
    auto flip = [&] {
        white = !white;
        const uint32_t colour = white ? 0xffffffu : 0x000000u;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t block{0, 0, 64, 64};
        xcb_poly_fill_rectangle(c, win, gc, 1, &block);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        std::printf("flipped %lld\n", static_cast<long long>(ms));
        std::fflush(stdout);
    };
    int grey = 0;
    auto step = [&] {
        grey = (grey + 37) % 256;
        const uint32_t colour = static_cast<uint32_t>(grey * 0x010101);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t block{64, 0, 64, 64};
        xcb_poly_fill_rectangle(c, win, gc, 1, &block);
        xcb_flush(c);
    };
    for (;;) {
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        xcb_generic_event_t* e = xcb_poll_for_event(c);
        if (e == nullptr) {
            if (xcb_connection_has_error(c)) break;
            if (::poll(fds, 2, -1) < 0) break;
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char buf[256];
                const ssize_t n = ::read(0, buf, sizeof buf);
                if (n <= 0) {
                    stdin_open = false;
                } else {
                    pending.append(buf, static_cast<size_t>(n));
                    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                        if (pending.compare(0, nl, "flip") == 0 && ready) flip();
                        if (pending.compare(0, nl, "step") == 0 && ready) step();
                        pending.erase(0, nl + 1);
                    }
                }
            }
            continue;
        }
        const uint8_t type = e->response_type & 0x7f;
        if (type == XCB_EXPOSE) {
            draw();
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
            xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
            std::free(sync);
            if (!ready) {
                ready = true;
                std::printf("ready %d %d\n", w, h);
            }
        } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
            auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
            std::printf("%s %u %d %d\n", type == XCB_BUTTON_PRESS ? "press" : "release", b->detail, b->event_x, b->event_y);
        } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
            const uint32_t sym = keysym_of(k->detail);
            std::printf("%s %u %u\n", type == XCB_KEY_PRESS ? "key" : "keyup", k->detail, sym);
        }
        std::fflush(stdout);
        std::free(e);
    }
    std::free(map);
    xcb_disconnect(c);
    return 0;
}
