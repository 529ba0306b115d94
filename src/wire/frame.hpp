#pragma once
// Building a control-stream frame: 4-byte big-endian payload length, then one CBOR item. The
// whole message is encoded first into one buffer (length reserved up front, patched last); a
// payload over the writer's maximum is refused and never cut or spread over frames.

#include <cstdint>
#include <string>
#include <vector>

#include "wire/cbor/writer.hpp"
#include "base/result.hpp"
#include "wire/transport_error.hpp"

namespace ryn::wire {

using Frame = std::vector<std::uint8_t>;

// Payload limits, inclusive, enforced by both writer and reader.
inline constexpr std::uint32_t kHelloMaxPayload = 4096;          // the viewer's first message
inline constexpr std::uint32_t kControlMaxPayload = 262144;      // every later control message
inline constexpr std::uint32_t kRendezvousMaxPayload = 1024;     // rendezvous requests and events
inline constexpr std::uint32_t kVideoMaxPayload = 8 * 1024 * 1024;  // video stream frames

// Protocol error "mesaj çok büyük: {n} bayt".
TransportError message_too_large(std::uint64_t payload_length);

// Builds one frame: `append(cbor::Writer&)` writes the item after four reserved bytes.
template <class Append>
base::Result<Frame, TransportError> build_frame(std::uint32_t maximum, Append&& append) {
    Frame frame(4, 0);
    cbor::Writer w(frame);
    append(w);
    const std::size_t length = frame.size() - 4;
    if (length > maximum) return base::Err{message_too_large(length)};
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    return frame;
}

}  // namespace ryn::wire
