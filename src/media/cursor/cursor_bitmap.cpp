/*
 * Converts the two kinds of system cursor bitmaps into R, G, B, A pixels and wraps such pixels in
 * a size-limited image with an id. Both converters return a tightly packed buffer of the form that
 * create accepts. create checks the length, shrinks what is too large, keeps the hot spot inside
 * and hashes the final result. No state is shared between calls, and a buffer that is too short
 * gives an empty optional.
 */
#include "media/cursor/cursor_bitmap.hpp"

#include <algorithm>
#include <cmath>

namespace ryn::media::cursor {

namespace {

std::uint32_t fnv1a(std::uint32_t h, std::uint8_t byte) { return (h ^ byte) * 16777619u; }

// Feeds the low byte first, so the hash does not depend on the byte order of the machine.
std::uint32_t fnv1a_u32(std::uint32_t h, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h = fnv1a(h, static_cast<std::uint8_t>(v >> (8 * i)));
    return h;
}

bool any_rgb(const std::uint8_t* px) { return px[0] != 0 || px[1] != 0 || px[2] != 0; }

// Rounds halves away from zero (std::lround does exactly that).
std::uint32_t round_u32(double v) { return static_cast<std::uint32_t>(std::lround(v)); }

}  // namespace

std::optional<CursorBitmap> CursorBitmap::create(std::vector<std::uint8_t> pixels, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t hot_x,
                                                 std::uint32_t hot_y) {
    if (width == 0 || height == 0) return std::nullopt;
    // The match must be exact because the copying below indexes by width and height without
    // further bounds checks.
    if (pixels.size() != static_cast<std::size_t>(width) * height * 4) return std::nullopt;

    CursorBitmap b;
    const std::uint32_t before = std::max(width, height);
    if (width > kMaxCursorSide || height > kMaxCursorSide) {
        // One factor for both sides keeps the proportions: 256x64 gives 0.5 and becomes 128x32.
        // The lower clamp keeps thin images alive, as 1000x1 would otherwise round to a height of
        // 0.
        const double f = static_cast<double>(kMaxCursorSide) / before;
        std::uint32_t nw = std::clamp<std::uint32_t>(round_u32(width * f), 1, kMaxCursorSide);
        std::uint32_t nh = std::clamp<std::uint32_t>(round_u32(height * f), 1, kMaxCursorSide);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(nw) * nh * 4);
        for (std::uint32_t i = 0; i < nh; ++i) {
            // Nearest-neighbour sampling. The division rounds down, so sy stays below height for
            // each i below nh; from 256 rows to 128, row 5 reads row 10.
            const std::uint64_t sy = static_cast<std::uint64_t>(i) * height / nh;
            for (std::uint32_t j = 0; j < nw; ++j) {
                const std::uint64_t sx = static_cast<std::uint64_t>(j) * width / nw;
                std::copy_n(&pixels[(sy * width + sx) * 4], 4, &out[(static_cast<std::size_t>(i) * nw + j) * 4]);
            }
        }
        b.pixels = std::move(out);
        b.width = nw;
        b.height = nh;
        b.hot_x = round_u32(hot_x * f);
        b.hot_y = round_u32(hot_y * f);
    } else {
        b.pixels = std::move(pixels);
        b.width = width;
        b.height = height;
        b.hot_x = hot_x;
        b.hot_y = hot_y;
    }
    // Rounding can push a scaled hot spot past the edge: 255 in a 256-pixel width becomes 127.5,
    // rounds to 128 and is cut to 127. A hot spot passed in outside the image is also pulled in
    // here.
    b.hot_x = std::min(b.hot_x, b.width - 1);
    b.hot_y = std::min(b.hot_y, b.height - 1);

    const std::uint32_t after = std::max(b.width, b.height);
    // A side of 256 reduced to 128 gives 200, an image that was not reduced gives 100, and sides
    // above 512 stop at 400.
    b.scale_pct = static_cast<std::uint16_t>(
        std::clamp<std::uint32_t>(round_u32(100.0 * before / after), 100, 400));

    // The hot spot is hashed along with the reduced pixels, so equal pictures with different hot
    // spots normally get different ids.
    std::uint32_t h = 0x811C9DC5u;
    h = fnv1a_u32(h, b.width);
    h = fnv1a_u32(h, b.height);
    h = fnv1a_u32(h, b.hot_x);
    h = fnv1a_u32(h, b.hot_y);
    for (std::uint8_t byte : b.pixels) h = fnv1a(h, byte);
    if (h == 0) h = 1;
    // Mixes in the scale so that system images of different sizes that shrink to the same pixels
    // can be told apart. The XOR can itself produce 0, hence the second check.
    if (b.scale_pct != 100) {
        h ^= static_cast<std::uint32_t>(b.scale_pct * 0x9E3779B9ull);
        if (h == 0) h = 1;
    }
    b.id = h;
    return b;
}

// The AND and XOR bits choose each pixel. AND 0 gives opaque black or white by the XOR bit, and
// AND 1 with XOR 0 gives transparent. AND 1 with XOR 1 means inverting the screen, which RGBA
// cannot express, so it becomes opaque black and is marked for the outline.
std::optional<std::vector<std::uint8_t>> mono_cursor_to_rgba(const std::vector<std::uint8_t>& mask,
                                                             std::uint32_t width, std::uint32_t height) {
    if (height == 0 || width == 0) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    if (mask.size() < n * 8) return std::nullopt;
    std::vector<std::uint8_t> out(n * 4);
    std::vector<std::uint8_t> marked(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const bool and_bit = any_rgb(&mask[i * 4]);
        const bool xor_bit = any_rgb(&mask[(n + i) * 4]);
        std::uint8_t* px = &out[i * 4];
        if (!and_bit) {
            const std::uint8_t v = xor_bit ? 255 : 0;
            px[0] = px[1] = px[2] = v;
            px[3] = 255;
        } else if (!xor_bit) {
            px[0] = px[1] = px[2] = px[3] = 0;
        } else {
            px[0] = px[1] = px[2] = 0;
            px[3] = 255;
            marked[i] = 1;
        }
    }
    // A one-pixel white outline around inverting pixels keeps them visible on dark backgrounds.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            // Only transparent pixels can become outline. The neighbours are looked up in
            // `marked`, not in `out`, so fresh white pixels do not spread the outline further.
            if (out[i * 4 + 3] != 0) continue;
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; ++dy) {
                for (int dx = -1; dx <= 1 && !near; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    // Signed 64-bit coordinates let column 0 minus 1 become -1, which the range
                    // check rejects, instead of wrapping around.
                    const std::int64_t ny = static_cast<std::int64_t>(y) + dy;
                    const std::int64_t nx = static_cast<std::int64_t>(x) + dx;
                    if (ny < 0 || nx < 0 || ny >= height || nx >= width) continue;
                    near = marked[static_cast<std::size_t>(ny) * width + static_cast<std::size_t>(nx)] != 0;
                }
            }
            if (near) out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = out[i * 4 + 3] = 255;
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> color_cursor_to_rgba(const std::vector<std::uint8_t>& color,
                                                              std::uint32_t width, std::uint32_t height,
                                                              const std::vector<std::uint8_t>* mask) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    if (color.size() < n * 4) return std::nullopt;
    const bool usable_mask = mask != nullptr && mask->size() >= n * 4;
    bool has_alpha = false;
    // A single non-zero alpha byte makes the whole bitmap count as having alpha. When all are zero
    // the alpha says nothing, and copying it would make the cursor invisible.
    for (std::size_t i = 0; i < n && !has_alpha; ++i) has_alpha = color[i * 4 + 3] != 0;
    std::vector<std::uint8_t> out(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* in = &color[i * 4];
        std::uint8_t* px = &out[i * 4];
        px[0] = in[2];
        px[1] = in[1];
        px[2] = in[0];
        if (has_alpha) {
            px[3] = in[3];
        } else if (!usable_mask) {
            px[3] = 255;
        } else if (any_rgb(&(*mask)[i * 4])) {
            // Where the AND bit is set, black leaves the screen as it is and so becomes
            // transparent. Any other colour would be XORed with the screen and is shown opaque
            // instead.
            px[3] = any_rgb(in) ? 255 : 0;
        } else {
            px[3] = 255;
        }
    }
    return out;
}

}  // namespace ryn::media::cursor
