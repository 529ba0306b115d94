// A window that covers the whole X screen with a known picture and reports the input it receives,
// for tests that share that screen and drive it from afar:
//   ryn_x_picture_window
// Uses $DISPLAY. Prints "ready <width> <height>" once the picture is on screen, then one line per
// input event: "press <button> <x> <y>", "release <button> <x> <y>", "key <keycode> <keysym>",
// "keyup <keycode> <keysym>". Ends on SIGTERM or when the display goes away.
// The picture is the pattern of ryn_h264_sample_writer's frame 0: colour bars over a grey ramp,
// scaled to the screen.
#include <xcb/xcb.h>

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
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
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
