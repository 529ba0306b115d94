/*
 * Turns the four input events into CBOR, reads them back and prints them as debug text. Writing
 * and printing visit the variant and choose a branch at compile time from the type it holds.
 * Reading runs the other way: the envelope gives a name, its position in a table gives an index,
 * and the index picks the struct to fill and the lambda that reads its fields. The name tables,
 * the switch cases and the writer's literals are tied together only by order and spelling, so they
 * have to be changed together.
 */
#include "wire/input_event.hpp"

#include <array>

#include "wire/debug_text.hpp"
#include "wire/decode_rules.hpp"

namespace ryn::wire {
namespace {

// The position here is the index read_payload switches on: "Wheel" is entry 2 and is read by case
// 2. Moving a name without its case would read the payload as another event type.
constexpr std::array<std::string_view, 4> kInputEventNames = {"MouseMove", "MouseButton", "Wheel", "Key"};
// Order matters in this and the next three tables: the lambdas in read_payload take position 0 as
// the first name and treat any other position as the second.
constexpr std::array<std::string_view, 2> kMoveFields = {"x", "y"};
constexpr std::array<std::string_view, 2> kButtonFields = {"button", "down"};
constexpr std::array<std::string_view, 2> kWheelFields = {"dx", "dy"};
constexpr std::array<std::string_view, 2> kKeyFields = {"code", "down"};

// The lambda fills ev through its captures while the struct reader drives it. ev is passed in as
// well so that it can become the result once every step has succeeded; after a failure the
// half-filled event is dropped.
template <class Ev, class ReadField>
cbor::Decoded<InputEvent> read_event(cbor::Decoder& d, std::string_view expecting, std::string_view count_text,
                                     std::span<const std::string_view> fields, Ev& ev, ReadField&& read_field) {
    if (auto s = read_struct_variant(d, expecting, count_text, fields, read_field); !s) {
        return base::Err{std::move(s).error()};
    }
    // ev is a reference here, so without the move the variant would be built from a copy,
    // including the string inside Key.
    return std::move(ev);
}

cbor::Decoded<InputEvent> read_payload(cbor::Decoder& d, std::size_t index) {
    // Cases 0 to 2 are explicit and every other index is read as Key, so a fifth event type needs
    // its own case before its name is added to the table.
    switch (index) {
        case 0: {
            MouseMove ev;
            // The conditional yields a reference to one of two fields of the same type, so one
            // call serves both. MouseButton and Key mix types and have to branch instead.
            return read_event(d, "struct variant InputEvent::MouseMove",
                              "struct variant InputEvent::MouseMove with 2 elements", kMoveFields, ev,
                              [&](std::size_t i) { return assign(i == 0 ? ev.x : ev.y, cbor::read_float(d)); });
        }
        case 1: {
            MouseButton ev;
            return read_event(d, "struct variant InputEvent::MouseButton",
                              "struct variant InputEvent::MouseButton with 2 elements", kButtonFields, ev,
                              [&](std::size_t i) -> cbor::DecodeStatus {
                                  // 255 is the limit of the uint8_t field and not of the known
                                  // buttons: 200 lies within it although no button has that
                                  // number.
                                  if (i == 0) return assign(ev.button, cbor::read_unsigned(d, 255, "u8"));
                                  return assign(ev.down, cbor::read_bool(d));
                              });
        }
        case 2: {
            Wheel ev;
            return read_event(d, "struct variant InputEvent::Wheel", "struct variant InputEvent::Wheel with 2 elements",
                              kWheelFields, ev, [&](std::size_t i) {
                                  return assign(i == 0 ? ev.dx : ev.dy,
                                                cbor::read_signed(d, INT32_MIN, INT32_MAX, "i32"));
                              });
        }
        default: {
            Key ev;
            return read_event(d, "struct variant InputEvent::Key", "struct variant InputEvent::Key with 2 elements",
                              kKeyFields, ev, [&](std::size_t i) -> cbor::DecodeStatus {
                                  if (i == 0) return cbor::read_text(d, ev.code);
                                  return assign(ev.down, cbor::read_bool(d));
                              });
        }
    }
}

}  // namespace

void write_input_event(cbor::Writer& w, const InputEvent& event) {
    // CBOR map headers give the entry count up front, so a field added below also needs its map(2)
    // raised. A pressed right button becomes {"MouseButton": {"button": 2, "down": true}}.
    w.map(1);
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, MouseMove>) {
                w.text("MouseMove");
                w.map(2);
                w.text("x");
                w.float64(ev.x);
                w.text("y");
                w.float64(ev.y);
            } else if constexpr (std::is_same_v<T, MouseButton>) {
                w.text("MouseButton");
                w.map(2);
                w.text("button");
                w.uint(ev.button);
                w.text("down");
                w.boolean(ev.down);
            } else if constexpr (std::is_same_v<T, Wheel>) {
                w.text("Wheel");
                w.map(2);
                w.text("dx");
                w.sint(ev.dx);
                w.text("dy");
                w.sint(ev.dy);
            } else {
                // Only Key is left at this point. A further variant type would land here too, and
                // would compile if it had code and down.
                w.text("Key");
                w.map(2);
                w.text("code");
                w.text(ev.code);
                w.text("down");
                w.boolean(ev.down);
            }
        },
        event);
}

cbor::Decoded<InputEvent> decode_input_event(cbor::Decoder& d) {
    auto name = cbor::read_variant_selector(d);
    if (!name) return base::Err{std::move(name).error()};
    auto index = cbor::match_variant(*name, kInputEventNames);
    if (!index) return base::Err{std::move(index).error()};
    auto ev = read_payload(d, *index);
    // Gives back the nesting level held by the envelope. A failed read returns without doing so,
    // which leaves the decoder's level balanced only after success.
    if (ev) d.leave();
    return ev;
}

void append_debug(std::string& out, const InputEvent& event) {
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, MouseMove>) {
                wire::Struct s(out, "MouseMove");
                wire::float64(s.field("x"), ev.x);
                wire::float64(s.field("y"), ev.y);
                s.finish();
            } else if constexpr (std::is_same_v<T, MouseButton>) {
                wire::Struct s(out, "MouseButton");
                // Brace initialisation allows only conversions that cannot lose a value, so
                // widening the field's type beyond 64 bits or making it signed would stop the
                // build here.
                wire::number(s.field("button"), std::uint64_t{ev.button});
                wire::boolean(s.field("down"), ev.down);
                s.finish();
            } else if constexpr (std::is_same_v<T, Wheel>) {
                wire::Struct s(out, "Wheel");
                wire::number(s.field("dx"), std::int64_t{ev.dx});
                wire::number(s.field("dy"), std::int64_t{ev.dy});
                s.finish();
            } else {
                wire::Struct s(out, "Key");
                wire::text(s.field("code"), ev.code);
                wire::boolean(s.field("down"), ev.down);
                s.finish();
            }
        },
        event);
}

}  // namespace ryn::wire
