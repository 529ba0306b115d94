/*
 * Turns a run-length coded cursor image into Base64 text of its pixels and keeps the results in a
 * list bounded by count and size. Decoding is a free function without shared state; the cache's
 * methods all take one mutex, so the list and its running total change together. That total counts
 * Base64 characters, not raw pixel bytes.
 */
#include "viewer/cursor_cache.hpp"

#include <sodium.h>

#include <algorithm>


namespace ryn::viewer {

std::optional<CachedCursorShape> decode_cursor_shape(const CursorShapeInput& in, std::uint64_t session_id) {
    if (in.id == 0 || in.width < 1 || in.width > 128 || in.height < 1 || in.height > 128) return std::nullopt;
    if (in.hot_x >= in.width || in.hot_y >= in.height) return std::nullopt;
    if (in.rle.size() > kCursorRleMaxBytes || in.rle.size() % 5 != 0) return std::nullopt;
    const std::size_t pixels = std::size_t{in.width} * in.height;
    std::vector<std::uint8_t> image;
    image.reserve(pixels * 4);
    for (std::size_t i = 0; i < in.rle.size(); i += 5) {
        std::size_t count = in.rle[i];
        // Checked before the run is copied, so the image never grows past width*height pixels. For
        // a 2x2 shape, runs of 3 and 2 stop at the second, as 3 + 2 > 4.
        if (count == 0 || image.size() / 4 + count > pixels) return std::nullopt;
        for (std::size_t k = 0; k < count; ++k) image.insert(image.end(), in.rle.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                                           in.rle.begin() + static_cast<std::ptrdiff_t>(i + 5));
    }
    if (image.size() != pixels * 4) return std::nullopt;

    CachedCursorShape out;
    // The length includes a terminating zero: a 1x1 image has 4 bytes, which gives 9 here and 8
    // characters of text.
    const std::size_t b64_len = sodium_base64_ENCODED_LEN(image.size(), sodium_base64_VARIANT_ORIGINAL);
    out.rgba.resize(b64_len);
    sodium_bin2base64(out.rgba.data(), b64_len, image.data(), image.size(), sodium_base64_VARIANT_ORIGINAL);
    out.rgba.resize(b64_len - 1);  // the encoder's terminating zero
    out.session_id = session_id;
    out.id = in.id;
    out.width = in.width;
    out.height = in.height;
    out.hot_x = in.hot_x;
    out.hot_y = in.hot_y;
    // A scale of 50 is raised to 100 and gives 1.0; 150 gives 1.5.
    const auto pct = std::clamp<std::uint16_t>(in.scale_pct, 100, 400);
    out.scale = static_cast<float>(pct) / 100.0f;
    return out;
}

void CursorShapeCache::insert(CachedCursorShape shape) {
    std::lock_guard lock(mutex_);
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.id == shape.id; });
    if (same != entries_.end()) {
        // Subtracted before the erase, which invalidates the iterator.
        total_ -= same->rgba.size();
        entries_.erase(same);
    }
    total_ += shape.rgba.size();
    entries_.push_back(std::move(shape));
    // A 128x128 shape takes 87384 characters, so 24 of them (2097216) already pass the size limit
    // and the oldest goes.
    while (entries_.size() > kCursorCacheMaxEntries || (entries_.size() > 1 && total_ > kCursorCacheMaxBytes)) {
        total_ -= entries_.front().rgba.size();
        entries_.pop_front();
    }
}

std::vector<CachedCursorShape> CursorShapeCache::snapshot() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::uint64_t CursorShapeCache::total_bytes() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace ryn::viewer
