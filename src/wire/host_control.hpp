#pragma once
// Messages a host sends to its viewer on the control stream, one per frame: acceptance or
// refusal, video start/stop and statistics, the remote cursor, input status and file answers.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wire/cbor/reader.hpp"
#include "base/result.hpp"
#include "wire/frame.hpp"
#include "wire/records.hpp"
#include "wire/transport_error.hpp"

namespace ryn::wire {

struct VideoStart {
    VideoInfo info;
    friend bool operator==(const VideoStart&, const VideoStart&) = default;
};

struct VideoStop {
    friend bool operator==(const VideoStop&, const VideoStop&) = default;
};

struct FileList {
    std::string path;
    std::vector<FileEntry> entries;
    friend bool operator==(const FileList&, const FileList&) = default;
};

struct FileDataHeader {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    std::string sha256;
    friend bool operator==(const FileDataHeader&, const FileDataHeader&) = default;
};

struct FilePutAccept {
    std::uint32_t id = 0;
    bool accepted = false;
    friend bool operator==(const FilePutAccept&, const FilePutAccept&) = default;
};

struct FileError {
    std::uint32_t id = 0;
    std::string message;  // Turkish text for the user
    friend bool operator==(const FileError&, const FileError&) = default;
};

struct InputStatus {
    bool ok = true;
    std::string reason;  // cleaned by sanitize_reason_token before sending
    friend bool operator==(const InputStatus&, const InputStatus&) = default;
};

// Index = declaration order = order of the names in the decoder's unknown-variant text.
using HostControl = std::variant<HelloAck, Denied, VideoStart, VideoStop, FileList, FileDataHeader, FilePutAccept,
                                 FileError, Bye, InputStatus, VideoStats, CursorShape, CursorPos>;

// Longest cursor image run-length data the viewer accepts in a CursorShape.
inline constexpr std::size_t kMaxCursorRleBytes = 4096;

// Appends the message's CBOR item (no frame).
void write_host_control_item(cbor::Writer& w, const HostControl& message);
// The whole frame, or Protocol "mesaj çok büyük: {n} bayt" over kControlMaxPayload.
base::Result<Frame, TransportError> encode_host_control(const HostControl& message);

// Decodes one frame payload on the viewer; bytes after the first complete item are ignored. A
// failure is the Protocol error "CBOR çözümlenemedi: {decoder error}"; the stream itself is still
// in step, so the control loop may drop the message and read the next frame.
base::Result<HostControl, TransportError> decode_host_control(std::span<const std::uint8_t> payload);

// How the viewer's readers word and bound their refusals ("a string"; chunks of an indefinite
// string must be definite).
cbor::Dialect host_payload_dialect() noexcept;

// Named payload readers, at the decoder's position (decoder built with host_payload_dialect()).
cbor::Decoded<VideoInfo> decode_video_info(cbor::Decoder& d);
// The entries of a folder listing: an array of FileEntry maps (room reserved for at most 18724
// entries up front), or an empty byte string.
cbor::Decoded<std::vector<FileEntry>> decode_file_entries(cbor::Decoder& d);

// Debug text: VideoStop; Denied(Denied { .. }); VideoStart { info: VideoInfo { .. } }.
void append_debug(std::string& out, const HostControl& message);
std::string debug_text(const HostControl& message);

}  // namespace ryn::wire
