#pragma once
// The per-tick decisions of cursor forwarding for a viewer that draws the host's cursor itself:
// which shape images to send (once per id, refreshed every 3 s while in use) and when the
// position changed. The task around it samples ~120 times a second and writes the messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "media/cursor/cursor_bitmap.hpp"
#include "base/host_time.hpp"

namespace ryn::host::session {

struct CursorShapeMsg {
    std::uint32_t id = 0;
    std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
    std::vector<std::uint8_t> rle;
    std::uint16_t scale_pct = 100;
};

struct CursorPosMsg {
    float x = 0, y = 0;
    bool visible = false;
    std::uint32_t shape = 0;
};

using CursorMsg = std::variant<CursorShapeMsg, CursorPosMsg>;

// Runs of equal 4-byte pixels: a count byte (1..255) followed by the pixel. A trailing partial
// pixel is ignored.
std::vector<std::uint8_t> rle_encode_pixels(const std::vector<std::uint8_t>& pixels);

// The arrow used whenever a sample carries no image: 12 x 19, hot spot at the tip.
std::shared_ptr<const media::cursor::CursorBitmap> builtin_arrow();

class CursorForwarder {
public:
    // `sample` absent: no capture. `excluded`: the capture leaves the cursor out of the video.
    std::vector<CursorMsg> tick(const std::optional<media::cursor::CursorSample>& sample, bool excluded, base::Instant now);

private:
    enum class Visibility { never_sent, hidden, shown };
    Visibility last_visible_ = Visibility::never_sent;
    float last_x_ = 0, last_y_ = 0;
    std::uint32_t last_shape_ = 0;
    std::unordered_set<std::uint32_t> sent_shapes_;
    std::optional<std::pair<std::uint32_t, base::Instant>> tracked_;
};

}  // namespace ryn::host::session
