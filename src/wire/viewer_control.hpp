#pragma once
// Messages a viewer sends to a host on the control stream, one per frame: the Hello handshake,
// batches of remote input, file requests, key-frame requests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "wire/frame.hpp"
#include "wire/input_event.hpp"
#include "wire/records.hpp"
#include "wire/transport_error.hpp"

namespace ryn::wire {

struct Hello {
    std::uint16_t version = PROTOCOL_VERSION;
    std::optional<std::string> viewer_name;  // cleaned by sanitize_peer_name before sending
    // The access code, in a buffer that wipes itself; never shown (see debug text).
    std::optional<base::SecretBytes> pin;
    std::uint32_t features = 0;              // left out on the wire when 0
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct InputBatch {
    std::vector<InputEvent> events;
    friend bool operator==(const InputBatch&, const InputBatch&) = default;
};

struct FileListReq {
    std::string path;
    friend bool operator==(const FileListReq&, const FileListReq&) = default;
};

struct FileGet {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const FileGet&, const FileGet&) = default;
};

struct FilePutOffer {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const FilePutOffer&, const FilePutOffer&) = default;
};

struct FileCancel {
    std::uint32_t id = 0;
    friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

struct RequestKeyframe {
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};

// Index = declaration order = wire order of the names.
using ViewerControl =
    std::variant<Hello, InputBatch, FileListReq, FileGet, FilePutOffer, FileCancel, Bye, RequestKeyframe>;

// The whole frame (length prefix included), or Protocol "mesaj çok büyük: {n} bayt" when the
// payload is longer than `maximum` (kHelloMaxPayload for Hello, kControlMaxPayload otherwise).
// A Hello's frame holds the access code: its buffer never grows while it is written (no copy is
// left in freed memory), a refused one is wiped, and the caller wipes the one it gets.
base::Result<Frame, TransportError> encode_viewer_control(const ViewerControl& message, std::uint32_t maximum);

// Appends the message's CBOR item (no frame).
void write_viewer_control(cbor::Writer& w, const ViewerControl& message);

// Decodes one frame payload; bytes after the first complete item are ignored. A failure is the
// Protocol error "CBOR çözümlenemedi: {decoder error}"; the stream itself is still in step, so
// the caller may read the next frame. An access code is read straight into its wiping buffer.
base::Result<ViewerControl, TransportError> decode_viewer_control(std::span<const std::uint8_t> payload);

// Debug text. The access code never appears: a present pin shows as Some(<redacted>).
void append_debug(std::string& out, const Hello& hello);
void append_debug(std::string& out, const ViewerControl& message);
std::string debug_text(const ViewerControl& message);

}  // namespace ryn::wire
