/*
 * Pins how viewer control messages turn into length-prefixed CBOR frames and back, down to single
 * bytes and exact error texts. The encoder takes a message and a payload limit and returns a
 * four-byte length plus the payload; the decoder takes the payload alone, so the prefix is cut off
 * first. Round trips cover what the encoder writes, while hand-built hex reaches other forms, such
 * as chunked texts and arrays in place of maps. Further tests follow the access code into its own
 * buffer type and keep it out of debug text.
 */
#include "wire/viewer_control.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/cbor_text.hpp"
#include "testing/secret_text.hpp"

namespace ryn::wire {
namespace {

using ryn::testing::B;
using ryn::testing::hex;
using ryn::testing::kEof;
using ryn::testing::kNesting;
using ryn::testing::sem;
using ryn::testing::sem_at;
using ryn::testing::syntax;
using ryn::testing::T;
using ryn::testing::unhex;
using ryn::testing::secret_text;

// An encoding failure is recorded here and gives an empty string, so the caller's comparison still
// runs and fails too. ASSERT_TRUE cannot be used because the function returns a value.
std::string frame_hex(const ViewerControl& m, std::uint32_t max = kControlMaxPayload) {
    auto f = encode_viewer_control(m, max);
    EXPECT_TRUE(f);
    return f ? hex(*f) : "";
}

// Decodes a frame's payload (the frame without its 4-byte length).
base::Result<ViewerControl, TransportError> decode_frame(const std::vector<std::uint8_t>& frame) {
    // The prefix is skipped without being compared with the payload size, and the frame must hold
    // at least four bytes for subspan to be valid.
    return decode_viewer_control(std::span(frame).subspan(4));
}

struct ViewerControlExample {
    const char* name;
    ViewerControl message;
    const char* frame;
};

// Worked examples: every one is checked in both directions, byte for byte.
TEST(ViewerControlWire, WorkedExamplesBothWays) {
    // FileCancel 7 shows the layout: 00 00 00 11 announces 17 payload bytes, a1 opens a one-pair
    // map, 6a heads the ten-letter name, a1 62 69 64 opens the body with key id, and 07 is the
    // value. RequestKeyframe has no body and is a bare text. In Hello an absent name or pin is
    // written as null (f6), but features 0 leaves its key out, which saves ten bytes. The wheel's
    // -120 is 38 77, since CBOR stores -1 - n and 0x77 is 119.
    const ViewerControlExample vectors[] = {
        {"RequestKeyframe", RequestKeyframe{}, "00 00 00 10 6f 52 65 71 75 65 73 74 4b 65 79 66 72 61 6d 65"},
        {"FileCancel 7", FileCancel{7}, "00 00 00 11 a1 6a 46 69 6c 65 43 61 6e 63 65 6c a1 62 69 64 07"},
        {"Hello Ali features 1", Hello{2, "Ali", std::nullopt, 1},
         "00 00 00 30 a1 65 48 65 6c 6c 6f a4 67 76 65 72 73 69 6f 6e 02 6b 76 69 65 77 65 72 5f 6e 61 6d 65 63 41 "
         "6c 69 63 70 69 6e f6 68 66 65 61 74 75 72 65 73 01"},
        {"Hello Ali features 0", Hello{2, "Ali", std::nullopt, 0},
         "00 00 00 26 a1 65 48 65 6c 6c 6f a3 67 76 65 72 73 69 6f 6e 02 6b 76 69 65 77 65 72 5f 6e 61 6d 65 63 41 "
         "6c 69 63 70 69 6e f6"},
        {"FileGet 1 /", FileGet{1, "/"},
         "00 00 00 15 a1 67 46 69 6c 65 47 65 74 a2 62 69 64 01 64 70 61 74 68 61 2f"},
        {"FilePutOffer", FilePutOffer{3, "a.txt", 1000},
         "00 00 00 26 a1 6c 46 69 6c 65 50 75 74 4f 66 66 65 72 a3 62 69 64 03 64 6e 61 6d 65 65 61 2e 74 78 74 64 "
         "73 69 7a 65 19 03 e8"},
        {"empty InputBatch", InputBatch{}, "00 00 00 0d a1 6a 49 6e 70 75 74 42 61 74 63 68 80"},
        {"bare Hello", Hello{2, std::nullopt, std::nullopt, 0},
         "00 00 00 23 a1 65 48 65 6c 6c 6f a3 67 76 65 72 73 69 6f 6e 02 6b 76 69 65 77 65 72 5f 6e 61 6d 65 f6 63 "
         "70 69 6e f6"},
        {"InputBatch button+wheel", InputBatch{{MouseButton{2, true}, Wheel{0, -120}}},
         "00 00 00 3a a1 6a 49 6e 70 75 74 42 61 74 63 68 82 a1 6b 4d 6f 75 73 65 42 75 74 74 6f 6e a2 66 62 75 74 "
         "74 6f 6e 02 64 64 6f 77 6e f5 a1 65 57 68 65 65 6c a2 62 64 78 00 62 64 79 38 77"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(frame_hex(v.message), hex(unhex(v.frame))) << v.name;
        auto decoded = decode_frame(unhex(v.frame));
        ASSERT_TRUE(decoded) << v.name << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, v.message) << v.name;
    }
}

TEST(ViewerControlWire, ShortestFormsAndEmptyTexts) {
    EXPECT_EQ(frame_hex(FileListReq{""}), hex(unhex("00 00 00 14 a1" + T("FileListReq") + "a1" + T("path") + "60")));
    EXPECT_EQ(frame_hex(Bye{""}), hex(unhex("00 00 00 0e a1" + T("Bye") + "a1" + T("reason") + "60")));
    // CBOR puts values up to 23 in the first byte, so 24 is the first to need an extra one: 18 18.
    // The largest 32-bit value takes four bytes after 1a, and 2^32 needs eight after 1b.
    EXPECT_NE(frame_hex(FileCancel{24}).find("62 69 64 18 18"), std::string::npos);
    EXPECT_NE(frame_hex(FileCancel{4294967295u}).find("62 69 64 1a ff ff ff ff"), std::string::npos);
    EXPECT_NE(frame_hex(FilePutOffer{0, "x", 4294967296ull}).find("1b 00 00 00 01 00 00 00 00"), std::string::npos);
}

TEST(ViewerControlWire, EveryVariantRoundTrips) {
    // Many values sit at the edges of their types: 65535 for the version, INT32_MIN and INT32_MAX
    // for the wheel, UINT64_MAX for a file size. The first name is split after \x9F, as the e
    // would otherwise join the hex escape.
    const ViewerControl messages[] = {
        Hello{2, "Ay\xC5\x9F" "e", secret_text("123456"), 1},
        Hello{65535, std::nullopt, secret_text(""), 4294967295u},
        InputBatch{{MouseMove{0.1, 1.0}, MouseButton{4, false}, Wheel{INT32_MIN, INT32_MAX}, Key{"KeyA", true},
                    MouseMove{-0.0, 1e300}}},
        FileListReq{"/belgeler/alt"},
        FileGet{0, "a"},
        FilePutOffer{4294967295u, "r\xC3\xBC" "ya.txt", UINT64_MAX},
        FileCancel{9},
        Bye{"g\xC3\xB6r\xC3\xBC\xC5\x9F\xC3\xBCr\xC3\xBCz"},
        RequestKeyframe{},
    };
    for (const auto& m : messages) {
        auto f = encode_viewer_control(m, kControlMaxPayload);
        ASSERT_TRUE(f);
        auto d = decode_frame(*f);
        ASSERT_TRUE(d) << debug_text(m) << ": " << d.error().text();
        EXPECT_EQ(*d, m) << debug_text(m);
    }
}

TEST(ViewerControlWire, SizeLimitIsInclusive) {
    const std::string reason(4096 - 16, 'r');  // 1+4+1+7 + 3-byte head + 4080 = 4096
    auto exact = encode_viewer_control(Bye{reason}, kHelloMaxPayload);
    ASSERT_TRUE(exact);
    // The limit counts the payload only: the frame is four bytes longer, and its prefix 00 00 10
    // 00 is 4096 in big-endian order.
    EXPECT_EQ(exact->size(), 4100u);
    EXPECT_EQ(hex({exact->begin(), exact->begin() + 4}), "00 00 10 00");
    auto over = encode_viewer_control(Bye{reason + "r"}, kHelloMaxPayload);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), TransportError::protocol("mesaj \xC3\xA7ok b\xC3\xBCy\xC3\xBCk: 4097 bayt"));
}

// A row with an empty error proves only that decoding succeeded; the values of some accepted forms
// are checked in DecodedValuesAreRight. The other rows must match the whole error text, so a
// change of wording in the decoder shows up here.
struct ViewerControlDecodeCase {
    const char* name;
    std::string payload;  // hex
    std::string error;    // expected text of the Protocol error; empty: must decode
};

// Refusals with their exact texts, and accepted variations.
TEST(ViewerControlDecode, TableOfCases) {
    // The length of these pieces fixes the error offsets in the table. This one is 7 bytes and
    // version2 is 9, so in the row with invalid UTF-8 the inner map head is byte 7, the version
    // pair ends at byte 16, key x takes 17 and 18, and the bad text starts at 19, the offset given
    // to syntax.
    const std::string hello = "a1" + T("Hello");
    const std::string version2 = T("version") + "02";
    const std::string list =
        "`Hello`, `InputBatch`, `FileListReq`, `FileGet`, `FilePutOffer`, `FileCancel`, `Bye`, `RequestKeyframe`";
    // Some rows differ in one detail. A null name is accepted but a tagged null is not; a tagged
    // map passes for Hello but not for Bye; an extra array element is ignored, but a short array
    // is refused. InputBatch reads bytes as a list of integers, so an empty byte string is an
    // empty batch while 41 01 fails on integer 1. Negative big integers follow -1 - n, so c3 41 05
    // is -6. The last row announces 4294967295 events and supplies none, and must end as short
    // input.
    const ViewerControlDecodeCase cases[] = {
        {"trailing garbage ignored", T("RequestKeyframe") + "ff ff 1c", ""},
        {"RequestKeyframe map, value unread", "a1" + T("RequestKeyframe") + "1c", ""},
        {"two-pair envelope", "a2" + T("Hello") + "a1" + version2 + T("Bye") + "a1" + T("reason") + "60",
         sem("invalid type: map, expected enum")},
        {"indefinite envelope", "bf" + T("RequestKeyframe") + "00 ff", sem("invalid type: map, expected enum")},
        {"array envelope", "81" + T("RequestKeyframe"), sem("invalid type: sequence, expected enum")},
        {"integer key", "a1 00 00", sem("invalid type: integer `0`, expected str or bytes")},
        {"text stops early", "a1 65 48 65 6c", kEof},
        {"initial byte 0x1c", "1c", syntax(0)},
        {"Hello alone", T("Hello"), kEof},
        {"Hello name then map", T("Hello") + "a1" + version2, ""},
        {"lower-case hello", "a1" + T("hello") + "a0", sem("unknown variant `hello`, expected one of " + list)},
        {"byte-string name", "a1" + B("FileCancel") + "a1" + T("id") + "05", ""},
        {"indefinite name", "a1 7f ff 00", sem("invalid type: string, expected str or bytes")},
        {"indefinite byte name", "a1 5f ff 00", sem("invalid type: bytes, expected str or bytes")},
        {"Hello version only", hello + "a1" + version2, ""},
        {"Hello no version", hello + "a1" + T("pin") + "f6", sem("missing field `version`")},
        {"Hello version 70000", hello + "a1" + T("version") + "1a 00 01 11 70",
         sem("invalid value: integer `70000`, expected u16")},
        {"Hello version -1", hello + "a1" + T("version") + "20", sem("unexpected negative integer")},
        {"Hello version 2.0", hello + "a1" + T("version") + "f9 40 00",
         sem("invalid type: floating point `2.0`, expected integer")},
        {"Hello name null", hello + "a2" + version2 + T("viewer_name") + "f6", ""},
        {"Hello name undefined", hello + "a2" + version2 + T("viewer_name") + "f7", ""},
        {"Hello name 5", hello + "a2" + version2 + T("viewer_name") + "05",
         sem("invalid type: integer `5`, expected string")},
        {"Hello name tagged null", hello + "a2" + version2 + T("viewer_name") + "c1 f6",
         sem("invalid type: null, expected string")},
        {"Hello features null", hello + "a2" + version2 + T("features") + "f6",
         sem("invalid type: null, expected integer")},
        {"Hello features 2^32", hello + "a2" + version2 + T("features") + "1b 00 00 00 01 00 00 00 00",
         sem("invalid value: integer `4294967296`, expected u32")},
        {"Hello version twice", hello + "a2" + version2 + version2, sem("duplicate field `version`")},
        {"Hello as array", hello + "81 02", sem("invalid type: sequence, expected map")},
        {"Hello tagged indefinite map", hello + "d9 d9 f7 bf" + version2 + "ff", ""},
        {"Hello extra key invalid utf-8", hello + "a2" + version2 + T("x") + "62 c3 28", syntax(19)},
        {"Hello extra key simple 16", hello + "a2" + version2 + T("x") + "f0",
         sem("invalid type: simple, expected known simple value")},
        {"FileGet as array", "a1" + T("FileGet") + "82 07" + T("/a"), ""},
        {"FileGet short array", "a1" + T("FileGet") + "81 07",
         sem("invalid length 1, expected struct variant ViewerControl::FileGet with 2 elements")},
        {"FileGet long array", "a1" + T("FileGet") + "83 07" + T("/a") + "f5", ""},
        {"FileGet indefinite array", "a1" + T("FileGet") + "9f 07" + T("/a") + "ff", ""},
        {"FileGet missing id and path", "a1" + T("FileGet") + "a0", sem("missing field `id`")},
        {"FileCancel id 2^32", "a1" + T("FileCancel") + "a1" + T("id") + "1b 00 00 00 01 00 00 00 00",
         sem("invalid value: integer `4294967296`, expected u32")},
        {"FilePutOffer size max", "a1" + T("FilePutOffer") + "83 01" + T("n") + "1b ff ff ff ff ff ff ff ff", ""},
        {"FilePutOffer size bigint 2^64", "a1" + T("FilePutOffer") + "83 01" + T("n") + "c2 49 01 00 00 00 00 00 00 00 00",
         sem("integer too large")},
        {"FilePutOffer size bigint zeros", "a1" + T("FilePutOffer") + "83 01" + T("n") +
                                               "c2 54 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00",
         sem("integer too large")},
        {"FileListReq text payload", "a1" + T("FileListReq") + T("x\"y"),
         sem("invalid type: string \\\"x\\\\\\\"y\\\", expected struct variant ViewerControl::FileListReq")},
        {"FileListReq null payload", "a1" + T("FileListReq") + "f6",
         sem("invalid type: Option value, expected struct variant ViewerControl::FileListReq")},
        {"Bye bytes payload", "a1" + T("Bye") + "41 00", sem("invalid type: byte array, expected struct variant ViewerControl::Bye")},
        {"Bye bool payload", "a1" + T("Bye") + "f5",
         sem("invalid type: boolean `true`, expected struct variant ViewerControl::Bye")},
        {"Bye bigint payload", "a1" + T("Bye") + "c2 41 05", sem("invalid type: integer `5` as u128, expected struct variant ViewerControl::Bye")},
        {"Bye negative bigint payload", "a1" + T("Bye") + "c3 41 05", sem("invalid type: integer `-6` as i128, expected struct variant ViewerControl::Bye")},
        {"Bye huge negative", "a1" + T("Bye") + "3b 80 00 00 00 00 00 00 00",
         sem("invalid type: integer `-9223372036854775809` as i128, expected struct variant ViewerControl::Bye")},
        {"Bye tagged map", "a1" + T("Bye") + "d9 d9 f7 a1" + T("reason") + "60",
         sem("invalid type: enum, expected struct variant ViewerControl::Bye")},
        {"Bye float payload", "a1" + T("Bye") + "f9 3c 00", sem("invalid type: floating point `1.0`, expected struct variant ViewerControl::Bye")},
        {"Bye break payload", "a1" + T("Bye") + "ff", sem("invalid type: break, expected non-break")},
        {"Bye reason bytes", "a1" + T("Bye") + "a1" + T("reason") + "40", sem("invalid type: bytes, expected string")},
        {"InputBatch empty bytes", "a1" + T("InputBatch") + "40", ""},
        {"InputBatch bytes 01", "a1" + T("InputBatch") + "41 01", sem("invalid type: integer `1`, expected enum InputEvent")},
        {"InputBatch map", "a1" + T("InputBatch") + "a0", sem("invalid type: map, expected array")},
        {"InputBatch indefinite", "a1" + T("InputBatch") + "9f" + T("Wheel") + "82 00 00 ff", ""},
        {"InputBatch bad last event", "a1" + T("InputBatch") + "82 a1" + T("Wheel") + "82 00 00 a1" + T("Key") + "80",
         sem("invalid length 0, expected struct variant InputEvent::Key with 2 elements")},
        {"InputBatch huge count", "a1" + T("InputBatch") + "9b 00 00 00 00 ff ff ff ff", kEof},
    };
    for (const auto& c : cases) {
        auto r = decode_viewer_control(unhex(c.payload));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text());
        } else {
            // error() needs a failed result, so an unexpected success ends the test here and later
            // rows do not run.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), TransportErrorKind::Protocol) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

TEST(ViewerControlDecode, LongNamesAreRefused) {
    // 79 10 01 heads a text of 0x1001, or 4097, bytes. Such a name gets the same refusal as one of
    // indefinite length, not the unknown-variant error. The empty map added after it completes the
    // message, so the refusal is not due to short input.
    std::vector<std::uint8_t> p = unhex("a1 79 10 01");
    p.insert(p.end(), 4097, 'a');
    p.push_back(0xA0);
    EXPECT_EQ(decode_viewer_control(p).error().text(), sem("invalid type: string, expected str or bytes"));
    std::vector<std::uint8_t> q = unhex("a1 59 10 01");
    q.insert(q.end(), 4097, 'a');
    EXPECT_EQ(decode_viewer_control(q).error().text(), sem("invalid type: bytes, expected str or bytes"));
}

TEST(ViewerControlDecode, DecodedValuesAreRight) {
    auto only_version = decode_viewer_control(unhex("a1" + T("Hello") + "a1" + T("version") + "02"));
    ASSERT_TRUE(only_version);
    // Keys left out get defaults: no name, no pin and features 0. This matches the encoder, which
    // drops the features key when it is 0.
    EXPECT_EQ(std::get<Hello>(*only_version), (Hello{2, std::nullopt, std::nullopt, 0}));

    auto get = decode_viewer_control(unhex("a1" + T("FileGet") + "83 07" + T("/a") + "f5"));
    EXPECT_EQ(std::get<FileGet>(*get), (FileGet{7, "/a"}));

    // Here one chunk is itself an indefinite text: the outer one holds "a" and an inner one
    // holding "b", and the pieces are joined in order.
    auto chunked = decode_viewer_control(unhex("a1" + T("Bye") + "a1" + T("reason") + "7f 61 61 7f 61 62 ff ff"));
    EXPECT_EQ(std::get<Bye>(*chunked).reason, "ab");
}

// Each 0x81 opens an array of one element and the final 0 fills the innermost, so depth 2 gives 81
// 81 00. The chain hangs under a key that Hello does not know, so it exercises the skipping of
// unknown values.
std::vector<std::uint8_t> hello_with_nested_arrays(std::size_t depth) {
    auto p = unhex("a1" + T("Hello") + "a2" + T("version") + "02" + T("x"));
    p.insert(p.end(), depth, 0x81);
    p.push_back(0x00);
    return p;
}

TEST(ViewerControlDecode, NestingBudget) {
    // 254 is the deepest chain accepted at this place in a message and 255 the first refused; a
    // change in how the decoder counts levels moves this pair.
    EXPECT_TRUE(decode_viewer_control(hello_with_nested_arrays(254)));
    EXPECT_EQ(decode_viewer_control(hello_with_nested_arrays(255)).error().text(), kNesting);
    // Far beyond the budget: refused without deep recursion.
    EXPECT_EQ(decode_viewer_control(hello_with_nested_arrays(200000)).error().text(), kNesting);
}

TEST(ViewerControlDecode, HostileChunkedTextPayload) {
    // A full-size control payload made of nested indefinite texts under an unknown Hello key.
    auto p = unhex("a1" + T("Hello") + "a2" + T("version") + "02" + T("x"));
    // Halving leaves room for one break per opening byte. As the division rounds down, one byte of
    // the limit may stay unused.
    const std::size_t open = (kControlMaxPayload - p.size()) / 2;
    p.insert(p.end(), open, 0x7F);
    p.insert(p.end(), open, 0xFF);
    // Success here means that this nesting does not end in kNesting. A decoder that recursed once
    // per level would need stack in proportion to the payload.
    EXPECT_TRUE(decode_viewer_control(p));
    // This drops all the breaks but at most one, so the input ends with texts still open.
    p.resize(kControlMaxPayload - open);  // breaks missing
    EXPECT_EQ(decode_viewer_control(p).error().text(), kEof);
}

TEST(ViewerControlDecode, AccessCodeLandsInItsWipingBuffer) {
    // Changing pin to an ordinary string stops the build before any test runs.
    static_assert(std::is_same_v<decltype(Hello::pin), std::optional<base::SecretBytes>>);
    const std::string head = "a1" + T("Hello") + "a2" + T("version") + "02" + T("pin");
    struct Case {
        const char* name;
        std::string pin;  // CBOR of the value
        std::optional<std::string> code;
        bool decodes = true;
    };
    // A chunked code is joined, and an empty text stays a present, empty code, unlike null. The
    // bad UTF-8 comes after a valid chunk, so a partly collected code must still be refused. The
    // byte string holds the same six digits as the first row and fails for its type alone.
    const Case cases[] = {
        {"definite", T("123456"), "123456"},
        {"chunked", "7f" + T("12") + T("3") + T("456") + "ff", "123456"},
        {"empty chunked", "7f ff", ""},
        {"null", "f6", std::nullopt},
        {"bad UTF-8 in a chunk", "7f" + T("12") + "62 c3 28 ff", std::nullopt, false},
        {"bytes", "46 31 32 33 34 35 36", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto decoded = decode_viewer_control(unhex(head + c.pin));
        ASSERT_EQ(decoded.has_value(), c.decodes) << c.name;
        if (!c.decodes) continue;
        const auto& pin = std::get<Hello>(*decoded).pin;
        ASSERT_EQ(pin.has_value(), c.code.has_value()) << c.name;
        if (c.code) {
            EXPECT_EQ(ryn::testing::secret_view(*pin), *c.code) << c.name;
        }
    }
}

TEST(ViewerControlWire, HelloOverTheLimitIsRefused) {
    // The digits alone fill the whole limit, so the names and heads around them push the payload
    // over it.
    Hello h{2, std::nullopt, secret_text(std::string(kHelloMaxPayload, '7')), 0};
    auto frame = encode_viewer_control(h, kHelloMaxPayload);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind(), TransportErrorKind::Protocol);
    // The same message with a 64-digit code fits, which shows that the refusal above came from its
    // size.
    h.pin = secret_text(std::string(64, '7'));
    auto fits = encode_viewer_control(h, kHelloMaxPayload);
    ASSERT_TRUE(fits);
    EXPECT_EQ(std::get<Hello>(*decode_viewer_control(std::span(*fits).subspan(4))), h);
}

TEST(ViewerControlDebug, AccessCodeIsRedacted) {
    const Hello h{2, "Ali", secret_text("918273"), 1};
    const std::string text = debug_text(ViewerControl{h});
    // The pin prints as a fixed word: whether one is present can be seen, but neither its digits
    // nor their count.
    EXPECT_EQ(text, "Hello(Hello { version: 2, viewer_name: Some(\"Ali\"), pin: Some(<redacted>), features: 1 })");
    // This check stands apart from the exact text above, so updating that text cannot let the
    // digits through unnoticed.
    EXPECT_EQ(text.find("918273"), std::string::npos);
    EXPECT_EQ(debug_text(ViewerControl{Hello{2, std::nullopt, std::nullopt, 0}}),
              "Hello(Hello { version: 2, viewer_name: None, pin: None, features: 0 })");
    EXPECT_EQ(debug_text(ViewerControl{InputBatch{{MouseMove{0.5, 1e-5}, Key{"KeyA", false}}}}),
              "InputBatch([MouseMove { x: 0.5, y: 1e-5 }, Key { code: \"KeyA\", down: false }])");
    EXPECT_EQ(debug_text(ViewerControl{RequestKeyframe{}}), "RequestKeyframe");
}

}  // namespace
}  // namespace ryn::wire
