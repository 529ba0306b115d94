#pragma once
// Cursor images as the rest of the system sees them: one pixel format (R, G, B, A), at most
// 128 pixels a side, a hot spot and a content hash, plus the conversions from the two kinds of
// system cursor bitmaps (monochrome AND/XOR masks, colour bitmaps with or without alpha).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ryn::media::cursor {

inline constexpr std::uint32_t kMaxCursorSide = 128;

// One immutable cursor image. Shared between samples by reference count; never changed after
// creation.
struct CursorBitmap {
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom, R G B A
    std::uint32_t width = 0;           // 1..128
    std::uint32_t height = 0;          // 1..128
    std::uint32_t hot_x = 0;           // 0..width-1
    std::uint32_t hot_y = 0;           // 0..height-1
    std::uint16_t scale_pct = 100;     // 100..400: how much larger the system image was
    std::uint32_t id = 1;              // FNV-1a based hash of the image, never 0

    // Takes the pixels (4 bytes a pixel, R G B A); reduces images above 128 pixels a side.
    // Returns nothing for an empty size or a buffer of the wrong length.
    static std::optional<CursorBitmap> create(std::vector<std::uint8_t> pixels, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t hot_x,
                                              std::uint32_t hot_y);
};

// Position of the cursor's hot spot as fractions of the captured monitor's width and height.
struct CursorPosition {
    float x = 0;
    float y = 0;
};

// One sample of the host's cursor.
struct CursorSample {
    std::shared_ptr<const CursorBitmap> shape;  // absent when no image could be read
    std::optional<CursorPosition> position;     // present only when the hot spot is on the monitor
    bool showing = false;
};

// `mask` holds the 32-bit pixels (B, G, R, X) of the whole monochrome mask: width x 2*height,
// the AND mask on top of the XOR mask. Returns width * height * 4 bytes of R G B A.
std::optional<std::vector<std::uint8_t>> mono_cursor_to_rgba(const std::vector<std::uint8_t>& mask,
                                                             std::uint32_t width, std::uint32_t height);

// `color` holds width * height pixels (B, G, R, A); `mask` the AND mask of the same size, if any.
std::optional<std::vector<std::uint8_t>> color_cursor_to_rgba(const std::vector<std::uint8_t>& color,
                                                              std::uint32_t width, std::uint32_t height,
                                                              const std::vector<std::uint8_t>* mask);

}  // namespace ryn::media::cursor
