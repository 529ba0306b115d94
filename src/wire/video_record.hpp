#pragma once
// The record the host writes on a video stream for each access unit: a 5-byte header (the
// payload's length as 4 big-endian bytes, then a flag byte whose low bit marks a key frame),
// then the payload. Host and viewer both go through this pair, so the form and its limit live here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wire/frame.hpp"

namespace ryn::wire {

// The largest payload of one record is kVideoMaxPayload (wire/frame.hpp, with the other payload
// limits): the host never writes a larger one and the viewer ends the stream at a header that
// announces one.
inline constexpr std::size_t kVideoRecordHeaderSize = 5;

using VideoRecordHeaderBytes = std::array<std::uint8_t, kVideoRecordHeaderSize>;

struct VideoRecordHeader {
    std::uint32_t payload_length = 0;
    bool key_frame = false;
};

// The header of a record with `payload_length` bytes; nothing when that is over the limit.
std::optional<VideoRecordHeaderBytes> write_video_record_header(std::size_t payload_length, bool key_frame);

// The header read back; nothing when it announces a payload over the limit. Flag bits other than
// the key-frame bit are ignored.
std::optional<VideoRecordHeader> read_video_record_header(std::span<const std::uint8_t, kVideoRecordHeaderSize> bytes);

}  // namespace ryn::wire
