/*
 * Pins the CBOR form of viewer input events from both sides: hand-written bytes are compared with
 * what the writer gives and are also fed to the decoder. The worked examples call
 * write_input_event and decode_input_event directly, while the decode tests wrap event hex in an
 * InputBatch message, mostly through batch_of, and run decode_viewer_control on it. Refused input
 * is judged by its full error text, so a change of wording fails here just as a change of
 * behaviour does.
 */
#include "wire/input_event.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/cbor_text.hpp"
#include "wire/viewer_control.hpp"

namespace ryn::wire {
namespace {

using ryn::testing::B;
using ryn::testing::hex;
using ryn::testing::sem;
using ryn::testing::T;
using ryn::testing::unhex;

// The pair is used in both directions, so the bytes must be exactly the form the writer picks, not
// just one that the decoder takes.
struct InputEventExample {
    InputEvent event;
    const char* bytes;
};

TEST(InputEventWire, WorkedExamplesBothWays) {
    // 0.5 fits a half float exactly and takes `f9 3800`, while 0.1 does not and takes eight bytes
    // after `fb`. A negative integer is stored as -1 minus its argument, so `38 77` is -1 - 119 =
    // -120.
    const InputEventExample vectors[] = {
        {MouseMove{0.5, 0.25}, "a1 69 4d6f7573654d6f7665 a2 61 78 f9 3800 61 79 f9 3400"},
        {MouseMove{0.1, 1.0}, "a1 69 4d6f7573654d6f7665 a2 61 78 fb 3fb999999999999a 61 79 f9 3c00"},
        {MouseButton{2, true}, "a1 6b 4d6f757365427574746f6e a2 66 627574746f6e 02 64 646f776e f5"},
        {Wheel{0, -120}, "a1 65 576865656c a2 62 6478 00 62 6479 38 77"},
        {Key{"KeyA", false}, "a1 63 4b6579 a2 64 636f6465 64 4b657941 64 646f776e f4"},
    };
    for (const auto& v : vectors) {
        std::vector<std::uint8_t> out;
        cbor::Writer w(out);
        write_input_event(w, v.event);
        // Passing the expected text through unhex and hex drops its spaces, so both sides have the
        // same format.
        EXPECT_EQ(hex(out), hex(unhex(v.bytes)));
        auto in = unhex(v.bytes);
        cbor::Decoder d(in);
        auto ev = decode_input_event(d);
        ASSERT_TRUE(ev) << v.bytes;
        EXPECT_EQ(*ev, v.event);
        // Decoding has to give back the nesting budget it took, or later values read with the same
        // decoder would have less of it.
        EXPECT_EQ(d.budget(), cbor::Decoder::kNestingBudget);
    }
}

// Each payload is one event inside an InputBatch.
base::Result<ViewerControl, TransportError> batch_of(const std::string& events_hex, const char* head = "81") {
    // `a1` opens a one-entry map and `head` is the array head that counts the events. The default
    // `81` announces one; a caller with more must pass a matching head, such as `82` for two.
    return decode_viewer_control(unhex("a1" + T("InputBatch") + head + events_hex));
}

struct InputEventDecodeCase {
    const char* name;
    std::string event;  // hex of one batch element
    std::string error;  // empty: decodes
};

TEST(InputEventDecode, TableOfCases) {
    // These prefixes hold the one-entry map and the variant name, so a case appends just the
    // payload.
    const std::string move = "a1" + T("MouseMove");
    const std::string button = "a1" + T("MouseButton");
    const std::string wheel = "a1" + T("Wheel");
    const std::string key = "a1" + T("Key");
    // A payload may be a map with its fields in either order or an array in declared order, and an
    // unknown field is skipped with all it nests. Integer rows sit at the limits: `1a 80000000` is
    // 2147483648, one above i32, and `3a 7fffffff` is -1 - 2147483647 = -2147483648, the lowest
    // i32. A second `code` is refused as a duplicate before its value `f0` is judged. A tag is
    // accepted before a field value but refused before the payload map.
    const InputEventDecodeCase cases[] = {
        {"wheel fields reversed", wheel + "a2" + T("dy") + "38 77" + T("dx") + "00", ""},
        {"wheel array", wheel + "82 00 38 77", ""},
        {"move integers", move + "a2" + T("x") + "01" + T("y") + "00", sem("invalid type: integer `1`, expected float")},
        {"move only x", move + "a1" + T("x") + "f9 38 00", sem("missing field `y`")},
        {"move empty", move + "a0", sem("missing field `x`")},
        {"move short array", move + "81 f9 38 00", sem("invalid length 1, expected struct variant InputEvent::MouseMove with 2 elements")},
        {"key empty array", key + "80", sem("invalid length 0, expected struct variant InputEvent::Key with 2 elements")},
        {"button 256", button + "a2" + T("button") + "19 01 00" + T("down") + "f5", sem("invalid value: integer `256`, expected u8")},
        {"button 5", button + "a2" + T("button") + "05" + T("down") + "f5", ""},
        {"button -1", button + "a2" + T("button") + "20" + T("down") + "f5", sem("unexpected negative integer")},
        {"button text", button + "a2" + T("button") + T("a") + T("down") + "f5", sem("invalid type: string, expected integer")},
        {"key extra nested", key + "a3" + T("code") + T("KeyA") + T("down") + "f4" + T("z") + "a1 61 61 82 80 a0", ""},
        {"key code twice", key + "a3" + T("code") + T("KeyA") + T("code") + "f0" + T("down") + "f4", sem("duplicate field `code`")},
        {"lower-case key", "a1" + T("key") + "a0", sem("unknown variant `key`, expected one of `MouseMove`, `MouseButton`, `Wheel`, `Key`")},
        {"byte-string Key", "a1" + B("Key") + "82" + T("KeyA") + "f5", ""},
        {"name alone then payload", T("Key") + "82" + T("KeyA") + "f5", ""},
        {"integer name", "a1 00 a0", sem("invalid type: integer `0`, expected str or bytes")},
        {"dx 2^31", wheel + "82 1a 80 00 00 00 00", sem("invalid value: integer `2147483648`, expected i32")},
        {"dx -2^31", wheel + "82 3a 7f ff ff ff 00", ""},
        {"dx below i64", wheel + "82 3b 80 00 00 00 00 00 00 00 00", sem("integer too large")},
        {"dx float", wheel + "82 f9 00 00 00", sem("invalid type: floating point `0.0`, expected integer")},
        {"tagged move payload", move + "d9 d9 f7 a2" + T("x") + "f9 38 00" + T("y") + "f9 38 00",
         sem("invalid type: enum, expected struct variant InputEvent::MouseMove")},
        {"bignum move payload", move + "c2 41 05", sem("invalid type: integer `5` as u128, expected struct variant InputEvent::MouseMove")},
        {"tag before x", move + "a2" + T("x") + "d9 d9 f7 f9 38 00" + T("y") + "f9 38 00", ""},
        {"text payload", move + T("a"), sem("invalid type: string \\\"a\\\", expected struct variant InputEvent::MouseMove")},
        {"null payload", move + "f6", sem("invalid type: Option value, expected struct variant InputEvent::MouseMove")},
        {"simple payload", move + "f0", sem("invalid type: simple, expected known simple value")},
        {"x NaN", move + "82 f9 7e 00 f9 00 00", ""},
        {"code 40 letters, non-ASCII", key + "82" + T(std::string(40, 'K') + "\xC3\xA7") + "f5", ""},
        {"code bytes", key + "82 41 41 f5", sem("invalid type: bytes, expected string")},
        {"code indefinite", key + "82 7f 61 4b 61 65 ff f5", ""},
    };
    for (const auto& c : cases) {
        auto r = batch_of(c.event);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text());
        } else {
            // ASSERT leaves the test here because the next line reads an error, which a successful
            // result does not hold.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

TEST(InputEventDecode, BooleanFieldRefusesIntegers) {
    // The payload is kept in a variable because the expected error is worked out from its length.
    const auto p = unhex("a1" + T("InputBatch") + "81 a1" + T("MouseButton") + "a2" + T("button") + "01" + T("down") + "01");
    auto r = decode_viewer_control(p);
    ASSERT_FALSE(r);
    // The refused `01` is the last byte, so the error must carry the offset of the value itself,
    // size - 1, and not of the byte after it.
    EXPECT_EQ(r.error().text(), ryn::testing::sem_at(p.size() - 1, "expected bool"));
}

TEST(InputEventDecode, ValuesAndOrder) {
    // Wheel has `dy` first, so the check on its values shows that fields are matched by name. `f9
    // 7e00` is a half-float NaN.
    auto r = batch_of(
        "a1" + T("Wheel") + "a2" + T("dy") + "38 77" + T("dx") + "00" + "a1" + T("MouseMove") + "82 f9 7e 00 f9 3c 00",
        "82");
    ASSERT_TRUE(r);
    const auto& events = std::get<InputBatch>(*r).events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<Wheel>(events[0]), (Wheel{0, -120}));
    // NaN is unequal to itself, so comparing the whole event with == would fail.
    EXPECT_TRUE(std::isnan(std::get<MouseMove>(events[1]).x));

    // Extra elements of an array payload are not read: the batch goes on with the next item.
    auto extra = batch_of("a1" + T("Wheel") + "83 01 02" + "a1" + T("Key") + "82" + T("KeyB") + "f5", "82");
    // `83` announces three elements but two follow, so the bytes after `01 02` already belong to
    // the Key event. Reading or skipping a third element would swallow that event.
    ASSERT_TRUE(extra);
    EXPECT_EQ(std::get<InputBatch>(*extra).events[1], InputEvent(Key{"KeyB", true}));
}

TEST(InputEventDecode, BatchOf300DecodesWholeAndOneBadEventDiscardsAll) {
    InputBatch batch;
    for (int i = 0; i < 300; ++i) batch.events.push_back(MouseMove{i / 300.0, 0.5});
    auto f = encode_viewer_control(batch, kControlMaxPayload);
    ASSERT_TRUE(f);
    // The encoded frame has four bytes ahead of the payload, and the decoder takes the payload
    // alone.
    auto d = decode_viewer_control(std::span(*f).subspan(4));
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<InputBatch>(*d).events.size(), 300u);

    std::string events;
    // Five valid events are followed by one with `f5`, true, as its `dy`, six in all to match the
    // head `86`. The caller gets the error and none of the five good events.
    for (int i = 0; i < 5; ++i) events += "a1" + T("Wheel") + "82 00 00";
    events += "a1" + T("Wheel") + "82 00 f5";
    EXPECT_EQ(batch_of(events, "86").error().text(), sem("invalid type: boolean `true`, expected integer"));
}

}  // namespace
}  // namespace ryn::wire
