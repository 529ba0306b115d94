#pragma once
// Remote cursor images of one viewer session: decoded from the host's run-length form and kept in
// a bounded cache for the front end.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ryn::viewer {

struct CursorShapeInput {
    std::uint32_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    std::span<const std::uint8_t> rle;  // runs of 5 bytes: count, then one 4-byte pixel
    std::uint16_t scale_pct = 100;
};

struct CachedCursorShape {
    std::string rgba;  // standard Base64 with padding of width*height*4 bytes
    std::uint64_t session_id = 0;
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t hot_x = 0;
    std::uint32_t hot_y = 0;
    float scale = 1.0f;
};

inline constexpr std::size_t kCursorCacheMaxEntries = 64;
inline constexpr std::uint64_t kCursorCacheMaxBytes = 2'097'152;
inline constexpr std::size_t kCursorRleMaxBytes = 81'920;

// Nothing when the shape breaks any rule (a malformed shape is dropped without a word).
std::optional<CachedCursorShape> decode_cursor_shape(const CursorShapeInput& in, std::uint64_t session_id);

class CursorShapeCache {
public:
    // Replaces an entry of the same id, appends at the newest end, then evicts oldest entries while
    // more than 64 are held or (more than one held and) the Base64 total passes 2 MiB.
    void insert(CachedCursorShape shape);
    std::vector<CachedCursorShape> snapshot() const;  // oldest first
    std::uint64_t total_bytes() const;

private:
    mutable std::mutex mutex_;
    std::deque<CachedCursorShape> entries_;
    std::uint64_t total_ = 0;
};

}  // namespace ryn::viewer
