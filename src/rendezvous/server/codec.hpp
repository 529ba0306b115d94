#pragma once
// The server's side of the rendezvous wire: events written in their map form, requests read
// with the same strictness the client applies to events (records as maps or arrays, unknown keys
// skipped, duplicates and missing fields refused).

#include <span>

#include "base/result.hpp"
#include "rendezvous/events.hpp"
#include "rendezvous/protocol.hpp"
#include "wire/cbor/reader.hpp"
#include "wire/frame.hpp"

namespace ryn::rendezvous::server {

// The whole frame of one event (never over 1024 bytes for what the server sends; an oversize
// event is the protocol size error).
base::Result<wire::Frame, TransportError> encode_rv_event(const RvEvent& event);
// The CBOR item alone, without the length prefix.
std::vector<std::uint8_t> rv_event_payload(const RvEvent& event);

wire::cbor::Decoded<RvRequest> read_rv_request(std::span<const std::uint8_t> payload);

}  // namespace ryn::rendezvous::server
