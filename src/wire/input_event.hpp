#pragma once
// One remote mouse or keyboard event, as the viewer sends it inside an InputBatch. The record
// carries any value of its types; the host drops or clamps values outside the ranges it acts on.

#include <cstdint>
#include <string>
#include <variant>

#include "wire/cbor/reader.hpp"
#include "wire/cbor/writer.hpp"

namespace ryn::wire {

// Absolute pointer position as fractions of the shared monitor (0.0 left/top .. 1.0 right/bottom).
struct MouseMove {
    double x = 0;
    double y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
};

// 0 left, 1 middle, 2 right, 3 back, 4 forward.
struct MouseButton {
    std::uint8_t button = 0;
    bool down = false;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

// Rotation in 1/120 of a notch; positive dy scrolls up, positive dx tilts right.
struct Wheel {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};

// Physical key by its keyboard-event code name ("KeyA", "ShiftLeft").
struct Key {
    std::string code;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
};

using InputEvent = std::variant<MouseMove, MouseButton, Wheel, Key>;

// Most events the viewer puts into one batch, and the most the host applies from one.
inline constexpr std::size_t kMaxEventsPerBatch = 256;

// Appends one event: a one-entry map from the variant name to the map of its two fields.
void write_input_event(cbor::Writer& w, const InputEvent& event);

// Reads one event at the decoder's position: its envelope (one-entry map, or the name alone as a
// text followed by the payload), which holds one nesting level while the event is read, the name
// and the payload (a map by field name, or an array by position).
cbor::Decoded<InputEvent> decode_input_event(cbor::Decoder& d);

void append_debug(std::string& out, const InputEvent& event);

}  // namespace ryn::wire
