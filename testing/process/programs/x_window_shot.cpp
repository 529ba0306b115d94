// Writes the pixels of one X window (or of the root window) as a binary PPM file:
//   ryn_x_window_shot <window-id|root> <out.ppm>
// Uses $DISPLAY. The window id is decimal or 0x-hexadecimal, as xdotool prints it.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Takes one snapshot: asks for the window's size, fetches its whole area, repacks the pixels and
// writes them behind a text header. The output file is opened only once the pixels are in hand, so
// an earlier failure leaves an existing file untouched.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <window-id|root> <out.ppm>\n", argv[0]);
        return 2;
    }
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_no; ++i) xcb_screen_next(&it);
    // Base 0 accepts both decimal and 0x forms; text that is no number becomes 0, which the
    // geometry request below rejects.
    const xcb_window_t w = std::strcmp(argv[1], "root") == 0 ? it.data->root
                                                              : static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (geo == nullptr) {
        std::fprintf(stderr, "no such window\n");
        return 1;
    }
    const std::uint16_t width = geo->width, height = geo->height;
    std::free(geo);
    xcb_get_image_reply_t* img =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
    // The loop below reads four bytes per pixel, so a shorter reply is refused: 100 x 50 needs
    // 20000 bytes.
    if (img == nullptr || xcb_get_image_data_length(img) < static_cast<int>(width) * height * 4) {
        std::fprintf(stderr, "the window's pixels cannot be read\n");
        std::free(img);
        return 1;
    }
    const std::uint8_t* data = xcb_get_image_data(img);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        // Red is taken from the third byte and blue from the first: for i = 2, bytes 10, 9, 8 land
        // in 6, 7, 8.
        rgb[i * 3] = data[i * 4 + 2];
        rgb[i * 3 + 1] = data[i * 4 + 1];
        rgb[i * 3 + 2] = data[i * 4];
    }
    std::free(img);
    xcb_disconnect(c);
    FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) return 1;
    std::fprintf(f, "P6\n%u %u\n255\n", width, height);
    const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    // Closing flushes buffered bytes, so a full disk may show only here; it comes first to run
    // even after a short write.
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
