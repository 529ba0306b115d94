#pragma once
// The system cursor: whether it shows, which image it has (a handle that changes with the
// image) and where its hot spot is, plus the image of a handle. X11 backend through XFixes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ryn::platform::cursor {

struct CursorInfo {
    bool showing = false;
    std::uint64_t handle = 0;  // 0: no usable cursor
    std::int32_t x = 0;        // hot spot in desktop coordinates
    std::int32_t y = 0;
};

// A cursor image as the system gives it: either a colour image (B, G, R, A bytes, alpha not
// applied) with an optional AND mask of the same size, or a monochrome mask (AND above XOR,
// width x 2*height pixels of B, G, R, X).
struct CursorImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;  // of the mask bitmap for a monochrome cursor
    std::uint32_t hot_x = 0;
    std::uint32_t hot_y = 0;
    bool monochrome = false;
    std::vector<std::uint8_t> color;
    std::optional<std::vector<std::uint8_t>> mask;
};

class CursorSource {
public:
    virtual ~CursorSource() = default;
    // Nothing when the system cannot say.
    virtual std::optional<CursorInfo> get_cursor_info() = 0;
    // The image of a handle returned by get_cursor_info; nothing when it cannot be read.
    virtual std::optional<CursorImage> read_image(std::uint64_t handle) = 0;
};

// `display` empty: $DISPLAY.
std::shared_ptr<CursorSource> make_x11_cursor_source(std::string display = {});

}  // namespace ryn::platform::cursor
