/*
 * Decides on each tick which cursor messages a viewer needs, by comparing the new sample with what
 * was last sent. A shape goes out before the position that names its id, so the image is known by
 * the time it is used. The forwarder remembers sent ids, the time of the current shape's last
 * refresh and the last position message. Without a sample, or when the cursor is part of the
 * video, it sends a single hide message and then stays silent.
 */
#include "host/session/cursor_forward.hpp"

#include <cmath>

namespace ryn::host::session {

namespace {
constexpr base::Duration kShapeRefresh = std::chrono::seconds(3);
constexpr std::size_t kMaxSentShapes = 255;

CursorShapeMsg shape_message(const media::cursor::CursorBitmap& b) {
    CursorShapeMsg m;
    m.id = b.id;
    m.width = static_cast<std::uint16_t>(b.width);
    m.height = static_cast<std::uint16_t>(b.height);
    m.hot_x = static_cast<std::uint16_t>(b.hot_x);
    m.hot_y = static_cast<std::uint16_t>(b.hot_y);
    m.rle = rle_encode_pixels(b.pixels);
    m.scale_pct = b.scale_pct;
    return m;
}
}  // namespace

std::vector<std::uint8_t> rle_encode_pixels(const std::vector<std::uint8_t>& pixels) {
    // The run stops at 255 because its count is one byte: 300 equal pixels become runs of 255 and
    // 45, 10 bytes in place of 1200.
    std::vector<std::uint8_t> out;
    const std::size_t n = pixels.size() / 4;
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = 1;
        while (i + run < n && run < 255 && std::equal(&pixels[i * 4], &pixels[i * 4 + 4], &pixels[(i + run) * 4])) ++run;
        out.push_back(static_cast<std::uint8_t>(run));
        out.insert(out.end(), &pixels[i * 4], &pixels[i * 4 + 4]);
        i += run;
    }
    return out;
}

std::shared_ptr<const media::cursor::CursorBitmap> builtin_arrow() {
    // Built once and shared, so each use carries the same id and tick does not take it for a new
    // shape.
    static const std::shared_ptr<const media::cursor::CursorBitmap> arrow = [] {
        constexpr std::uint32_t w = 12, h = 19;
        std::vector<std::uint8_t> px(w * h * 4, 0);
        for (std::uint32_t r = 0; r < h; ++r) {
            // The right edge moves out with the row: column 0 in row 0, 5 in row 8, 11 in row 16.
            // Rows 17 and 18 keep only column 0.
            const std::uint32_t width = r <= 16 ? (r * 11) / 16 : 0;
            for (std::uint32_t c = 0; c <= width && c < w; ++c) {
                const bool black = c == 0 || c == width || r == 16;
                auto* p = &px[(r * w + c) * 4];
                const std::uint8_t v = black ? 0 : 255;
                p[0] = v;
                p[1] = v;
                p[2] = v;
                p[3] = 255;
            }
        }
        auto made = media::cursor::CursorBitmap::create(std::move(px), w, h, 0, 0);
        return std::make_shared<const media::cursor::CursorBitmap>(std::move(*made));
    }();
    return arrow;
}

std::vector<CursorMsg> CursorForwarder::tick(const std::optional<media::cursor::CursorSample>& sample, bool excluded,
                                             base::Instant now) {
    std::vector<CursorMsg> out;
    if (!sample || !excluded) {
        // Also true before anything was sent, so the viewer is told once that there is no cursor
        // to draw.
        if (last_visible_ != Visibility::hidden) {
            out.push_back(CursorPosMsg{last_x_, last_y_, false, last_shape_});
            last_visible_ = Visibility::hidden;
        }
        return out;
    }

    auto bitmap = sample->shape ? sample->shape : builtin_arrow();
    const std::uint32_t id = bitmap->id;
    if (sent_shapes_.contains(id)) {
        if (tracked_ && tracked_->first == id) {
            if (base::age_of(tracked_->second, now) >= kShapeRefresh) {
                out.push_back(shape_message(*bitmap));
                tracked_ = {id, now};
            }
        } else {
            // The viewer already has this image; switching back to it only restarts the 3 s
            // refresh timer.
            tracked_ = {id, now};
        }
    } else {
        // Bounds the memory of sent ids. After the clear, known shapes count as new and are sent
        // again when next used.
        if (sent_shapes_.size() > kMaxSentShapes) sent_shapes_.clear();
        sent_shapes_.insert(id);
        out.push_back(shape_message(*bitmap));
        tracked_ = {id, now};
    }

    // A sample without a position keeps the last coordinates and is reported as hidden.
    float x = last_x_, y = last_y_;
    bool visible = false;
    if (sample->position) {
        x = sample->position->x;
        y = sample->position->y;
        visible = sample->showing;
    }
    const Visibility vis = visible ? Visibility::shown : Visibility::hidden;
    // NaN never compares equal, so a position that is not a number always counts as changed.
    const bool changed = last_visible_ == Visibility::never_sent || vis != last_visible_ || !(x == last_x_) ||
                         !(y == last_y_) || id != last_shape_;
    // The remembered values change only together with a sent message, so they match what the
    // viewer was last told.
    if (changed) {
        out.push_back(CursorPosMsg{x, y, visible, id});
        last_x_ = x;
        last_y_ = y;
        last_shape_ = id;
        last_visible_ = vis;
    }
    return out;
}

}  // namespace ryn::host::session
