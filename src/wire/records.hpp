#pragma once
// Records that both ends of a session read the same way: the host's acceptance and refusal, the
// video description and statistics, the remote cursor, and folder-listing entries. Each has its
// wire form (a CBOR map with the field names as keys, in declaration order) and a debug text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/cbor/writer.hpp"

namespace ryn::wire {

inline constexpr std::uint16_t PROTOCOL_VERSION = 2;
// Feature bit 0: the viewer draws the remote cursor itself from CursorShape / CursorPos.
inline constexpr std::uint32_t kFeatureCursor = 1;

// An owned byte sequence that travels as one CBOR byte string.
struct WireBytes {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const WireBytes&, const WireBytes&) = default;
};

struct VideoInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t fps = 0;
    friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

struct HelloAck {
    std::uint16_t version = PROTOCOL_VERSION;
    std::string host_name;
    std::optional<VideoInfo> video;
    std::uint32_t features = 0;  // left out on the wire when 0
    friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

struct Denied {
    std::string reason;
    std::uint16_t code = 0;
    friend bool operator==(const Denied&, const Denied&) = default;
};

struct VideoStats {
    std::string encoder;
    bool hardware = false;
    std::uint16_t fps = 0;
    std::uint32_t kbps = 0;
    std::uint32_t encode_us = 0;
    std::uint32_t rtt_us = 0;
    std::optional<std::uint16_t> capture_fps;   // left out when absent
    std::optional<std::uint32_t> skipped;       // left out when absent
    std::optional<std::uint16_t> loss_permille; // left out when absent
    friend bool operator==(const VideoStats&, const VideoStats&) = default;
};

struct CursorShape {
    std::uint32_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    WireBytes rle;
    std::uint16_t scale_pct = 0;  // 0 and 100 both mean the image's own size; left out then
    friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct CursorPos {
    float x = 0;
    float y = 0;
    bool visible = false;
    std::uint32_t shape = 0;
    friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

struct FileEntry {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // seconds since 1970; written as null when absent
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Payload of the `Bye` struct variant, in both message sets.
struct Bye {
    std::string reason;
    friend bool operator==(const Bye&, const Bye&) = default;
};

// Wire writers.
void encode_video_info(const VideoInfo& info, cbor::Writer& w);
void write_file_entry_cbor(cbor::Writer& w, const FileEntry& entry);
void write_hello_ack(cbor::Writer& w, const HelloAck& r);
void write_denied(cbor::Writer& w, const Denied& r);
void write_video_stats(cbor::Writer& w, const VideoStats& r);
void write_cursor_shape(cbor::Writer& w, const CursorShape& r);
void write_cursor_pos(cbor::Writer& w, const CursorPos& r);
// Writes an optional text field of a record: the key, then the text or null.
void write_optional_text_field(cbor::Writer& w, std::string_view key, const std::optional<std::string>& value);

// Debug texts: appended to `out`, or returned.
void append_debug(std::string& out, const WireBytes& r);
void append_debug(std::string& out, const VideoInfo& r);
void append_debug(std::string& out, const HelloAck& r);
void append_debug(std::string& out, const Denied& r);
void append_debug(std::string& out, const VideoStats& r);
void append_debug(std::string& out, const CursorShape& r);
void append_debug(std::string& out, const CursorPos& r);
void append_debug(std::string& out, const FileEntry& r);

template <class R>
std::string debug_text(const R& r) {
    std::string s;
    append_debug(s, r);
    return s;
}

}  // namespace ryn::wire
