/*
 * Converts a video record's payload length and key-frame flag to header bytes and back, refusing
 * an over-limit length in both directions.
 */
#include "wire/video_record.hpp"

namespace ryn::wire {

std::optional<VideoRecordHeaderBytes> write_video_record_header(std::size_t payload_length, bool key_frame) {
    if (payload_length > kVideoMaxPayload) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(payload_length);
    return VideoRecordHeaderBytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
                                  static_cast<std::uint8_t>(key_frame ? 1 : 0)};
}

std::optional<VideoRecordHeader> read_video_record_header(std::span<const std::uint8_t, kVideoRecordHeaderSize> bytes) {
    // Each byte is widened before its shift, so a first byte of 0x80 or more cannot reach a sign
    // bit; bytes 00 01 02 03 give 66051.
    const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                 (std::uint32_t{bytes[2]} << 8) | bytes[3];
    if (length > kVideoMaxPayload) return std::nullopt;
    return VideoRecordHeader{length, (bytes[4] & 1) != 0};
}

}  // namespace ryn::wire
