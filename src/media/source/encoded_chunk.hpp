#pragma once
// One encoded picture as subscribers of the video source receive it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ryn::media::source {

// One H.264 access unit in Annex-B form (NAL units separated by start codes). `key_frame` is true
// only for an IDR access unit that carries the encoder's latest SPS and PPS, so that it decodes on
// its own. The bytes are shared read-only between all subscribers: copying a chunk copies no video.
struct EncodedChunk {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    bool key_frame = false;

    std::size_t size() const noexcept { return data ? data->size() : 0; }
    std::span<const std::uint8_t> bytes() const noexcept {
        return data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>();
    }
};

// Takes an owned buffer over into a shared chunk without copying the bytes.
inline EncodedChunk make_encoded_chunk(std::vector<std::uint8_t>&& bytes, bool key_frame) {
    return EncodedChunk{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), key_frame};
}

}  // namespace ryn::media::source
