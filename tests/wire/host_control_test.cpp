/*
 * Pins the bytes, the error texts and the debug texts of the messages in HostControl. A message
 * travels as a four-byte big-endian length followed by one CBOR item, and encode_host_control
 * makes both, while decode_host_control takes only the item; tests that feed a frame back
 * therefore cut off four bytes first. The encoder has one form for a message, and the decoder
 * accepts several, so the tests compare bytes when writing and values or errors when reading. T
 * and B build the hex of text and byte-string items, and the sem, sem_at and syntax helpers build
 * the expected error texts.
 */
#include "wire/host_control.hpp"

#include <gtest/gtest.h>

#include "testing/cbor_text.hpp"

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

// The frame is hex text and includes the length prefix.
struct HostControlExample {
    const char* name;
    HostControl message;
    std::string frame;
};

TEST(HostControlWire, WorkedExamplesBothWays) {
    // A message without fields is a bare text, the others a map with one entry from name to
    // fields. For VideoStop the length is 0a: one head byte and nine letters. HelloAck without
    // features counts to 0x26, or 38, with an empty host name and a null video.
    const HostControlExample vectors[] = {
        {"VideoStop", VideoStop{}, "00 00 00 0a" + T("VideoStop")},
        {"HelloAck bare", HelloAck{2, "", std::nullopt, 0},
         "00 00 00 26 a1" + T("HelloAck") + "a3" + T("version") + "02" + T("host_name") + "60" + T("video") + "f6"},
        {"InputStatus", InputStatus{false, "unavailable"},
         "00 00 00 25 a1" + T("InputStatus") + "a2" + T("ok") + "f4" + T("reason") + T("unavailable")},
        {"CursorPos", CursorPos{0.5f, 0.25f, true, 7},
         "00 00 00 26 a1" + T("CursorPos") + "a4 61 78 f9 38 00 61 79 f9 34 00" + T("visible") + "f5" + T("shape") + "07"},
        {"FilePutAccept 0 false", FilePutAccept{0, false},
         "00 00 00 1e a1" + T("FilePutAccept") + "a2" + T("id") + "00" + T("accepted") + "f4"},
        {"FileList empty", FileList{"", {}}, "00 00 00 1a a1" + T("FileList") + "a2" + T("path") + "60" + T("entries") + "80"},
    };
    for (const auto& v : vectors) {
        auto f = encode_host_control(v.message);
        ASSERT_TRUE(f) << v.name;
        // Passing the expected text through unhex and hex gives both sides the same spacing.
        EXPECT_EQ(hex(*f), hex(unhex(v.frame))) << v.name;
        auto bytes = unhex(v.frame);
        // The decoder wants the payload alone; with the length still in front, its first zero byte
        // would be read as the integer 0.
        auto d = decode_host_control(std::span(bytes).subspan(4));
        ASSERT_TRUE(d) << v.name << ": " << d.error().text();
        EXPECT_EQ(*d, v.message) << v.name;
    }
}

// Writes the item straight through a Writer, so the result has no length prefix, unlike
// encode_host_control.
std::string item_hex(const HostControl& m) {
    std::vector<std::uint8_t> out;
    cbor::Writer w(out);
    write_host_control_item(w, m);
    return hex(out);
}

TEST(HostControlWire, RecordForms) {
    // HelloAck: "features" last and only when not 0; "video" always present.
    EXPECT_EQ(item_hex(HelloAck{2, "h", VideoInfo{1920, 1080, 30}, 1}),
              hex(unhex("a1" + T("HelloAck") + "a4" + T("version") + "02" + T("host_name") + T("h") + T("video") + "a3" +
                        T("width") + "19 07 80" + T("height") + "19 04 38" + T("fps") + "18 1e" + T("features") + "01")));
    // Denied with code 0 still carries "code".
    EXPECT_EQ(item_hex(Denied{"r", 0}), hex(unhex("a1" + T("Denied") + "a2" + T("reason") + T("r") + T("code") + "00")));
    // VideoStats: 6 entries, plus the optional ones present, in order.
    const std::string stats6 = T("encoder") + "60" + T("hardware") + "f5" + T("fps") + "18 1e" + T("kbps") + "19 10 68" +
                               T("encode_us") + "19 0c 1c" + T("rtt_us") + "19 46 50";
    // The map head holds the number of entries, so the writer must know which optional fields are
    // present before it writes the first: a6 with none of them, a7 when loss_permille is set.
    EXPECT_EQ(item_hex(VideoStats{"", true, 30, 4200, 3100, 18000, {}, {}, {}}),
              hex(unhex("a1" + T("VideoStats") + "a6" + stats6)));
    EXPECT_EQ(item_hex(VideoStats{"", true, 30, 4200, 3100, 18000, {}, {}, 12}),
              hex(unhex("a1" + T("VideoStats") + "a7" + stats6 + T("loss_permille") + "0c")));
    // CursorShape: "scale_pct" left out for 0 and 100.
    const std::string shape6 = T("id") + "01" + T("width") + "02" + T("height") + "03" + T("hot_x") + "00" + T("hot_y") +
                               "00" + T("rle") + "40";
    // 0 and 100 give the same six entries; 150, which is 0x96, adds a seventh.
    EXPECT_EQ(item_hex(CursorShape{1, 2, 3, 0, 0, {}, 0}), hex(unhex("a1" + T("CursorShape") + "a6" + shape6)));
    EXPECT_EQ(item_hex(CursorShape{1, 2, 3, 0, 0, {}, 100}), hex(unhex("a1" + T("CursorShape") + "a6" + shape6)));
    EXPECT_EQ(item_hex(CursorShape{1, 2, 3, 0, 0, {}, 150}),
              hex(unhex("a1" + T("CursorShape") + "a7" + shape6 + T("scale_pct") + "18 96")));
    // CursorPos: 1.0 as half, 0.3f as single, never double.
    EXPECT_NE(item_hex(CursorPos{1.0f, 0.3f, false, 0}).find("61 78 f9 3c 00 61 79 fa 3e 99 99 9a"), std::string::npos);
    // The float 0.1f widened to double is still exact as a single, so four bytes are enough; 0.0
    // shrinks further to a half.
    EXPECT_NE(item_hex(CursorPos{0.1f, 0.0f, false, 0}).find("61 78 fa 3d cc cc cd 61 79 f9 00 00"), std::string::npos);
    // FileEntry: modified -1 as 0x20, none as null.
    EXPECT_EQ(item_hex(FileList{"/", {FileEntry{"a", false, 5, -1}, FileEntry{"b", true, 0, std::nullopt}}}),
              hex(unhex("a1" + T("FileList") + "a2" + T("path") + T("/") + T("entries") + "82 a4" + T("name") + T("a") +
                        T("is_dir") + "f4" + T("size") + "05" + T("modified") + "20 a4" + T("name") + T("b") +
                        T("is_dir") + "f5" + T("size") + "00" + T("modified") + "f6")));
    // VideoInfo fps 255 and 23.
    EXPECT_NE(item_hex(VideoStart{{1, 1, 255}}).find(hex(unhex(T("fps") + "18 ff"))), std::string::npos);
    // 23 is the last value that fits in the head byte, while 255 above takes 18 and a second byte.
    EXPECT_NE(item_hex(VideoStart{{1, 1, 23}}).find(hex(unhex(T("fps") + "17"))), std::string::npos);
}

TEST(HostControlWire, EveryVariantRoundTrips) {
    // Values sit at the ends of their ranges: UINT64_MAX for a size, INT64_MIN for a time,
    // UINT32_MAX for kbps and 4096 bytes of rle, the most the decoder takes. Optional fields
    // appear both as none and as 0, which must stay different. The scale is 250 because 100 would
    // come back as 0.
    const HostControl messages[] = {
        HelloAck{2, "Ev bilgisayar\xC4\xB1", VideoInfo{2560, 1440, 60}, 1},
        HelloAck{2, "", std::nullopt, 0},
        Denied{"Eri\xC5\x9Fim kodu (PIN) yanl\xC4\xB1\xC5\x9F.", 4},
        VideoStart{{1920, 1080, 30}},
        VideoStop{},
        FileList{"/a", {FileEntry{"x.txt", false, UINT64_MAX, INT64_MIN}, FileEntry{"d", true, 0, std::nullopt}}},
        FileDataHeader{5, 1234567890123, std::string(64, 'a')},
        FilePutAccept{7, true},
        FileError{8, "Kar\xC5\x9F\xC4\xB1 bilgisayarda dosya payla\xC5\x9F\xC4\xB1m\xC4\xB1 kapal\xC4\xB1."},
        Bye{"bitti"},
        InputStatus{true, ""},
        VideoStats{"libx264", false, 30, 4200, 3100, 18000, 30, 0, std::nullopt},
        VideoStats{"", true, 65535, UINT32_MAX, 0, 1, std::nullopt, std::nullopt, 1000},
        CursorShape{1234567, 128, 64, 3, 4, WireBytes{std::vector<std::uint8_t>(4096, 0x5A)}, 250},
        CursorPos{0.1f, 0.999f, false, 42},
    };
    for (const auto& m : messages) {
        auto f = encode_host_control(m);
        ASSERT_TRUE(f) << debug_text(m);
        auto d = decode_host_control(std::span(*f).subspan(4));
        ASSERT_TRUE(d) << debug_text(m) << ": " << d.error().text();
        // Compares whole messages, so the floats of CursorPos must return exactly and not merely
        // close.
        EXPECT_EQ(*d, m) << debug_text(m);
    }
}

struct HostControlDecodeCase {
    const char* name;
    std::string payload;  // hex
    std::string error;    // expected Protocol text; empty: must decode
};

// A cursor's scale of 0 and of 100 are one size (the image's own): the writer carries neither and
// the reader gives 0 for a missing one. A peer that sends 100 explicitly is read as 100, written
// back as the short form, read again as 0, and from there every round trip is exact.
TEST(HostControlWire, CursorScaleOfTheImagesOwnSizeRoundTripsAsZero) {
    const std::string shape = T("id") + "01" + T("width") + "02" + T("height") + "02" + T("hot_x") + "00" + T("hot_y") + "00" +
                              T("rle") + "44 00 01 ff 00";
    // Seven entries, the last being the scale with 0x64 = 100 written out.
    const std::string received = "a1" + T("CursorShape") + "a7" + shape + T("scale_pct") + "18 64";
    auto first = decode_host_control(unhex(received));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(std::get<CursorShape>(*first).scale_pct, 100);

    auto written = encode_host_control(*first);
    ASSERT_TRUE(written);
    // The frame's first four bytes are its length; the item after them has six entries again, as
    // the scale has been dropped.
    EXPECT_EQ(hex(std::vector<std::uint8_t>(written->begin() + 4, written->end())), hex(unhex("a1" + T("CursorShape") + "a6" + shape)));
    auto second = decode_host_control(std::span(*written).subspan(4));
    ASSERT_TRUE(second);
    // Starting from the first message and changing only the scale shows that nothing else was
    // altered on the way.
    auto expected = std::get<CursorShape>(*first);
    expected.scale_pct = 0;
    EXPECT_EQ(std::get<CursorShape>(*second), expected);
    auto rewritten = encode_host_control(*second);
    ASSERT_TRUE(rewritten);
    // From the second pass on, the bytes no longer change.
    EXPECT_EQ(*rewritten, *written);

    // Any other scale is carried as it is.
    for (const std::uint16_t pct : {1, 99, 101, 400, 65535}) {
        // The message is reused and only its scale changes from turn to turn. 99 and 101 are the
        // neighbours of the one value left out, and 65535 is the field's maximum.
        expected.scale_pct = pct;
        auto f = encode_host_control(expected);
        ASSERT_TRUE(f);
        auto d = decode_host_control(std::span(*f).subspan(4));
        ASSERT_TRUE(d);
        EXPECT_EQ(std::get<CursorShape>(*d), expected) << pct;
    }
}

// Each row is one payload and either the exact error or an empty string for success. Successful
// rows check only that decoding works; what the values become is tested in DecodedValues.
TEST(HostControlDecode, TableOfCases) {
    // The message lists all thirteen names in a fixed order, so adding or moving a variant changes
    // this text. Names are matched exactly: `videostop` is unknown.
    const std::string names =
        "one of `HelloAck`, `Denied`, `VideoStart`, `VideoStop`, `FileList`, `FileDataHeader`, `FilePutAccept`, "
        "`FileError`, `Bye`, `InputStatus`, `VideoStats`, `CursorShape`, `CursorPos`";
    // a1 opens the one-entry map from name to payload. The name may also be a byte string there,
    // but a byte string on its own or a map of two entries is refused. A name as plain text may be
    // followed directly by its payload; with nothing after it the input has ended too soon.
    // HelloAck takes its fields only as a map.
    const std::string ack = "a1" + T("HelloAck");
    // version and host_name are the fields HelloAck cannot do without. When several are missing,
    // the one named is the first in the record's own order, so an empty map reports version.
    const std::string v2 = T("version") + "02";
    const std::string hn = T("host_name") + T("h");
    // For this group of messages the fields may also come as an array, in order. Too few elements
    // give `invalid length`, with the number found. A tag directly before the payload is refused,
    // yet one before the inner info record is passed over.
    const std::string vs = "a1" + T("VideoStart");
    // The three entries come without a map head, so that a row can choose its own count: a3 for
    // these alone, a4 with an extra key. Keys may be texts or byte strings, in any order, and
    // unknown ones are skipped together with their values.
    const std::string info = T("width") + "01" + T("height") + "02" + T("fps") + "03";
    // Too many elements are no error: the third one in `long array` is left over and ignored,
    // while one element too few fails.
    const std::string pa = "a1" + T("FilePutAccept");
    // A byte string can stand in for the entries, each byte taken as an integer: an empty one is
    // an empty list, and 41 07 fails because 7 is not a FileEntry. The huge count, 2^56 - 1 with
    // no entries behind it, must end as end of input, so room cannot be reserved from the count
    // alone.
    const std::string fl = "a1" + T("FileList");
    // `modified` is left out here; rows that append it use the head a4. It may be missing, null or
    // undefined, and 2^63 is one more than its type can hold.
    const std::string entry = T("name") + T("a") + T("is_dir") + "f4" + T("size") + "05";
    const std::string pos = "a1" + T("CursorPos");
    // rle accepts a byte string of known length or an array of integers up to 255. An indefinite
    // byte string is refused with the odd-looking text `bytes, expected bytes`, and 256 inside the
    // array is out of range for u8.
    const std::string shape = "a1" + T("CursorShape");
    // Everything but rle, so a row adds that one entry in the form it tests and the count stays at
    // a6.
    const std::string shape_head = T("id") + "01" + T("width") + "01" + T("height") + "01" + T("hot_x") + "00" + T("hot_y") + "00";
    // Syntax offsets count from the start of the payload and point at a head. In `nested chunks`,
    // ten bytes of envelope, the map head, nine bytes of version and ten of the key put the outer
    // 7f at 30 and the refused inner one at 31. In `invalid utf-8` the bad byte is at 20, but its
    // head is at 19. A quote inside a message is already escaped in these expected texts, as the
    // error prints it.
    const HostControlDecodeCase cases[] = {
        {"VideoStop text", T("VideoStop"), ""},
        {"VideoStop map, value unread", "a1" + T("VideoStop") + "05", ""},
        {"videostop", T("videostop"), sem("unknown variant `videostop`, expected " + names)},
        {"RequestKeyframe", T("RequestKeyframe"), sem("unknown variant `RequestKeyframe`, expected " + names)},
        {"Hello", "a1" + T("Hello") + "a0", sem("unknown variant `Hello`, expected " + names)},
        {"byte-string key", "a1" + B("HelloAck") + "a2" + v2 + hn, ""},
        {"byte string alone", B("VideoStop"), sem("invalid type: bytes, expected enum")},
        {"two-entry envelope", "a2" + T("VideoStop") + "00" + T("VideoStop") + "00", sem("invalid type: map, expected enum")},
        {"HelloAck minimal", ack + "a2" + v2 + hn, ""},
        {"HelloAck video null and nested unknown", ack + "a4" + v2 + hn + T("video") + "f6" + T("z") + "a1 01 82 80 a0", ""},
        {"HelloAck array", ack + "84 02 60 f6 00", sem("invalid type: sequence, expected map")},
        {"HelloAck text", ack + T("x"), sem("invalid type: string, expected map")},
        {"HelloAck no version", ack + "a1" + hn, sem("missing field `version`")},
        {"HelloAck nothing", ack + "a0", sem("missing field `version`")},
        {"HelloAck version twice", ack + "a3" + v2 + hn + v2, sem("duplicate field `version`")},
        {"HelloAck host_name bytes", ack + "a2" + v2 + T("host_name") + "40", sem("invalid type: bytes, expected a string")},
        {"HelloAck nested chunks", ack + "a2" + v2 + T("host_name") + "7f 7f ff ff", syntax(31)},
        {"Denied reason only", "a1" + T("Denied") + "a1" + T("reason") + T("r"), ""},
        {"Denied code only", "a1" + T("Denied") + "a1" + T("code") + "04", sem("missing field `reason`")},
        {"VideoStats empty", "a1" + T("VideoStats") + "a0", ""},
        {"VideoStats capture_fps twice", "a1" + T("VideoStats") + "a2" + T("capture_fps") + "f6" + T("capture_fps") + "01",
         sem("duplicate field `capture_fps`")},
        {"VideoStats capture_fps 70000", "a1" + T("VideoStats") + "a1" + T("capture_fps") + "1a 00 01 11 70",
         sem("invalid value: integer `70000`, expected u16")},
        {"CursorShape rle array", shape + "a6" + shape_head + T("rle") + "82 00 18 ff", ""},
        {"CursorShape rle 256 in array", shape + "a6" + shape_head + T("rle") + "81 19 01 00",
         sem("invalid value: integer `256`, expected u8")},
        {"CursorShape rle text", shape + "a6" + shape_head + T("rle") + "60", sem("invalid type: string, expected bytes")},
        {"CursorShape rle indefinite", shape + "a6" + shape_head + T("rle") + "5f ff", sem("invalid type: bytes, expected bytes")},
        {"CursorShape no hot_y", shape + "a5" + T("id") + "01" + T("width") + "01" + T("height") + "01" + T("hot_x") + "00" +
                                     T("rle") + "40",
         sem("missing field `hot_y`")},
        {"CursorShape width bigint", shape + "a6" + T("id") + "01" + T("width") + "c2 43 00 01 00" + T("height") + "01" +
                                         T("hot_x") + "00" + T("hot_y") + "00" + T("rle") + "40",
         ""},
        {"CursorShape width bigint 17", shape + "a1" + T("width") + "c2 51 01" + std::string(16, 'x').replace(0, 16, " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
         sem("bigint too large")},
        {"CursorPos x integer", pos + "a4 61 78 00 61 79 f9 00 00" + T("visible") + "f4" + T("shape") + "00",
         sem("invalid type: integer `0`, expected float")},
        {"CursorPos single and double", pos + "a4 61 78 fa 00 00 00 00 61 79 fb 00 00 00 00 00 00 00 00" + T("visible") +
                                            "f4" + T("shape") + "00",
         ""},
        {"HelloAck text then map", T("HelloAck") + "a2" + v2 + hn, ""},
        {"HelloAck text alone", T("HelloAck"), kEof},
        {"VideoInfo any order, byte keys, extra", vs + "a1" + T("info") + "a4" + B("fps") + "03" + T("codec") + "a1 61 61 82 80 a0" +
                                                      T("height") + "02" + B("width") + "01",
         ""},
        {"VideoInfo fps 300", vs + "a1" + T("info") + "a3" + T("width") + "01" + T("height") + "02" + T("fps") + "19 01 2c",
         sem("invalid value: integer `300`, expected u8")},
        {"VideoInfo width -1", vs + "a1" + T("info") + "a1" + T("width") + "20", sem("unexpected negative integer")},
        {"VideoInfo width 1.5", vs + "a1" + T("info") + "a1" + T("width") + "f9 3e 00",
         sem("invalid type: floating point `1.5`, expected integer")},
        {"VideoInfo as array", vs + "a1" + T("info") + "83 19 07 80 19 04 38 18 1e", sem("invalid type: sequence, expected map")},
        {"VideoInfo height twice", vs + "a1" + T("info") + "a2" + T("height") + "01" + T("height") + "01",
         sem("duplicate field `height`")},
        {"VideoInfo no width, no fps", vs + "a1" + T("info") + "a1" + T("height") + "01", sem("missing field `width`")},
        {"VideoInfo width 2^32", vs + "a1" + T("info") + "a1" + T("width") + "1b 00 00 00 01 00 00 00 00",
         sem("invalid value: integer `4294967296`, expected u32")},
        {"VideoStart as array", vs + "81 a3" + info, ""},
        {"VideoStart empty array", vs + "80", sem("invalid length 0, expected struct variant HostControl::VideoStart with 1 element")},
        {"VideoStart text", vs + T("x"), sem("invalid type: string \\\"x\\\", expected struct variant HostControl::VideoStart")},
        {"VideoStart tagged payload", vs + "d9 d9 f7 a1" + T("info") + "a3" + info,
         sem("invalid type: enum, expected struct variant HostControl::VideoStart")},
        {"VideoStart tagged info", vs + "a1" + T("info") + "d9 d9 f7 a3" + info, ""},
        {"FileList one element", fl + "81" + T("/"), sem("invalid length 1, expected struct variant HostControl::FileList with 2 elements")},
        {"FileList as array", fl + "82" + T("/") + "81 a3" + entry, ""},
        {"FileEntry modified null", fl + "a2" + T("path") + T("/") + T("entries") + "81 a4" + entry + T("modified") + "f6", ""},
        {"FileEntry modified undefined", fl + "a2" + T("path") + T("/") + T("entries") + "81 a4" + entry + T("modified") + "f7", ""},
        {"FileEntry modified 2^63", fl + "a2" + T("path") + T("/") + T("entries") + "81 a4" + entry + T("modified") +
                                        "1b 80 00 00 00 00 00 00 00",
         sem("integer too large")},
        {"FileEntry no is_dir", fl + "a2" + T("path") + T("/") + T("entries") + "81 a2" + T("name") + T("a") + T("size") + "00",
         sem("missing field `is_dir`")},
        {"FileEntry no name, no size", fl + "a2" + T("path") + T("/") + T("entries") + "81 a1" + T("is_dir") + "f4",
         sem("missing field `name`")},
        {"FileEntry as array", fl + "a2" + T("path") + T("/") + T("entries") + "81 83 61 61 f4 00",
         sem("invalid type: sequence, expected map")},
        {"entries empty bytes", fl + "a2" + T("path") + T("/") + T("entries") + "40", ""},
        {"entries bytes 07", fl + "a2" + T("path") + T("/") + T("entries") + "41 07",
         sem("invalid type: integer `7`, expected struct FileEntry")},
        {"entries map", fl + "a2" + T("path") + T("/") + T("entries") + "a0", sem("invalid type: map, expected array")},
        {"entries huge count", fl + "a2" + T("path") + T("/") + T("entries") + "9b 00 ff ff ff ff ff ff ff", kEof},
        {"FileList path bytes", fl + "82 41 2f 80", sem("invalid type: bytes, expected a string")},
        {"FileDataHeader sha256 bytes", "a1" + T("FileDataHeader") + "a3" + T("id") + "01" + T("size") + "02" + T("sha256") + "40",
         sem("invalid type: bytes, expected a string")},
        {"FileDataHeader no sha256", "a1" + T("FileDataHeader") + "a2" + T("id") + "01" + T("size") + "02",
         sem("missing field `sha256`")},
        {"FileDataHeader short array", "a1" + T("FileDataHeader") + "82 01 02",
         sem("invalid length 2, expected struct variant HostControl::FileDataHeader with 3 elements")},
        {"FilePutAccept array", pa + "82 07 f5", ""},
        {"FilePutAccept long array", pa + "83 07 f5" + T("x"), ""},
        {"FilePutAccept short array", pa + "81 07",
         sem("invalid length 1, expected struct variant HostControl::FilePutAccept with 2 elements")},
        {"FilePutAccept accepted only", pa + "a1" + T("accepted") + "f5", sem("missing field `id`")},
        {"FilePutAccept empty", pa + "a0", sem("missing field `id`")},
        {"FilePutAccept id twice", pa + "a3" + T("id") + "07" + T("id") + "08" + T("accepted") + "f5", sem("duplicate field `id`")},
        {"FileError id 2^32", "a1" + T("FileError") + "a2" + T("id") + "1b 00 00 00 01 00 00 00 00" + T("message") + "60",
         sem("invalid value: integer `4294967296`, expected u32")},
        {"FileError id -1", "a1" + T("FileError") + "a2" + T("id") + "20" + T("message") + "60", sem("unexpected negative integer")},
        {"Bye empty array", "a1" + T("Bye") + "80", sem("invalid length 0, expected struct variant HostControl::Bye with 1 element")},
        {"Bye text", "a1" + T("Bye") + T("son"), sem("invalid type: string \\\"son\\\", expected struct variant HostControl::Bye")},
        {"Bye null", "a1" + T("Bye") + "f6", sem("invalid type: Option value, expected struct variant HostControl::Bye")},
        {"Bye undefined", "a1" + T("Bye") + "f7", sem("invalid type: Option value, expected struct variant HostControl::Bye")},
        {"Bye integer", "a1" + T("Bye") + "18 2a", sem("invalid type: integer `42`, expected struct variant HostControl::Bye")},
        {"Bye simple", "a1" + T("Bye") + "f0", sem("invalid type: simple, expected known simple value")},
        {"Bye tag 3 huge", "a1" + T("Bye") + "c3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", sem("integer too large")},
        {"InputStatus ok missing", "a1" + T("InputStatus") + "a1" + T("reason") + "60", sem("missing field `ok`")},
        {"unknown key simple 16", "a1" + T("Denied") + "a2" + T("reason") + "60" + T("x") + "f0",
         sem("invalid type: simple, expected known simple value")},
        {"unknown key invalid utf-8", "a1" + T("Denied") + "a2" + T("reason") + "60" + T("x") + "61 ff", syntax(19)},
        {"cut inside a string", "a1" + T("Denied") + "a1" + T("reason") + "65 61 62", kEof},
    };
    for (const auto& c : cases) {
        // The payload is a temporary that is gone after this statement, so neither the message nor
        // the error may refer to its bytes.
        auto r = decode_host_control(unhex(c.payload));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text());
        } else {
            // ASSERT ends the whole test at a row that wrongly decodes, because there is no error
            // to read from a successful result.
            ASSERT_FALSE(r) << c.name;
            // The reader's different failures, end of input among them, all arrive as the one kind
            // Protocol; only the text tells them apart.
            EXPECT_EQ(r.error().kind(), TransportErrorKind::Protocol) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

TEST(HostControlDecode, BooleanErrorsCarryTheOffset) {
    // Each payload ends with the item that should be a boolean, an integer 1 or a null. In the
    // FileList row is_dir is put after size for this reason.
    const std::string payloads[] = {
        "a1" + T("FilePutAccept") + "a2" + T("id") + "07" + T("accepted") + "01",
        "a1" + T("FileList") + "a2" + T("path") + T("/") + T("entries") + "81 a3" + T("name") + T("a") + T("size") + "00" +
            T("is_dir") + "01",
        "a1" + T("CursorPos") + "a1" + T("visible") + "f6",
    };
    for (const auto& p : payloads) {
        auto bytes = unhex(p);
        auto r = decode_host_control(bytes);
        ASSERT_FALSE(r) << p;
        // As the wrong item is a single byte at the end, its offset is the size minus one.
        EXPECT_EQ(r.error().text(), sem_at(bytes.size() - 1, "expected bool")) << p;
    }
}

TEST(HostControlDecode, DecodedValues) {
    auto ack = decode_host_control(unhex("a1" + T("HelloAck") + "a2" + T("version") + "02" + T("host_name") + T("h")));
    // Fields that were not sent take their defaults: no video and features 0.
    EXPECT_EQ(std::get<HelloAck>(*ack), (HelloAck{2, "h", std::nullopt, 0}));
    auto denied = decode_host_control(unhex("a1" + T("Denied") + "a1" + T("reason") + T("r")));
    EXPECT_EQ(std::get<Denied>(*denied), (Denied{"r", 0}));
    // An explicit null for capture_fps is the same as leaving it out, and an empty VideoStats is a
    // valid message.
    auto stats = decode_host_control(unhex("a1" + T("VideoStats") + "a1" + T("capture_fps") + "f6"));
    EXPECT_EQ(std::get<VideoStats>(*stats), VideoStats{});
    auto rle = decode_host_control(unhex("a1" + T("CursorShape") + "a6" + T("id") + "01" + T("width") + "c2 43 00 01 00" +
                                         T("height") + "01" + T("hot_x") + "00" + T("hot_y") + "00" + T("rle") + "82 00 18 ff"));
    // The array 82 00 18 ff gives the same bytes as a byte string would: 18 ff is the integer 255.
    EXPECT_EQ(std::get<CursorShape>(*rle).rle.bytes, (std::vector<std::uint8_t>{0, 255}));
    // The width was sent as a big number, 00 01 00, which is 256 once the leading zero is dropped.
    EXPECT_EQ(std::get<CursorShape>(*rle).width, 256);
    EXPECT_EQ(std::get<CursorShape>(*rle).scale_pct, 0);
    // The text after the two fields is ignored and does not disturb them.
    auto put = decode_host_control(unhex("a1" + T("FilePutAccept") + "83 07 f5" + T("x")));
    EXPECT_EQ(std::get<FilePutAccept>(*put), (FilePutAccept{7, true}));
    auto list = decode_host_control(unhex("a1" + T("FileList") + "a2" + T("path") + T("/") + T("entries") + "82 a4" + T("name") +
                                          T("a") + T("is_dir") + "f4" + T("size") + "05" + T("modified") + "24" + "a4" +
                                          T("name") + T("b") + T("is_dir") + "f4" + T("size") + "05" + T("modified") +
                                          "3b 7f ff ff ff ff ff ff ff"));
    ASSERT_TRUE(list);
    // 24 is -1 - 4 = -5. The second entry has the argument 2^63 - 1, the lowest time that can be
    // held.
    EXPECT_EQ(std::get<FileList>(*list).entries[0].modified, -5);
    EXPECT_EQ(std::get<FileList>(*list).entries[1].modified, INT64_MIN);
}

TEST(HostControlDecode, RleLengthLimit) {
    // One length at the limit and one past it.
    for (std::size_t n : {4096u, 4097u}) {
        // 59 is a byte string with a two-byte length: 10 00 is 4096 and 10 01 is 4097. The content
        // is appended below, so the map is complete in both cases.
        auto p = unhex("a1" + T("CursorShape") + "a6" + T("id") + "01" + T("width") + "01" + T("height") + "01" + T("hot_x") +
                       "00" + T("hot_y") + "00" + T("rle") + "59" + (n == 4096 ? "10 00" : "10 01"));
        p.insert(p.end(), n, 0x11);
        auto r = decode_host_control(p);
        if (n == 4096) {
            ASSERT_TRUE(r);
            EXPECT_EQ(std::get<CursorShape>(*r).rle.bytes.size(), 4096u);
        } else {
            // A byte string that is too long gives the same text as an indefinite one, so the
            // message does not reveal which rule was broken.
            EXPECT_EQ(r.error().text(), sem("invalid type: bytes, expected bytes"));
        }
    }
}

TEST(HostControlDecode, NestingBudget) {
    // Puts the nested arrays under the unknown key `codec`, so that the depth is met while
    // skipping a value and not while reading a known field.
    auto video_info_with = [](std::size_t depth) {
        auto p = unhex("a1" + T("VideoStart") + "a1" + T("info") + "a4" + T("width") + "01" + T("height") + "02" + T("fps") +
                       "03" + T("codec"));
        p.insert(p.end(), depth, 0x81);
        p.push_back(0x00);
        return p;
    };
    // Selector, payload map and info map hold three levels.
    EXPECT_TRUE(decode_host_control(video_info_with(253)));
    // 3 + 254 = 257 levels, one over the budget of 256; 3 + 253 just fits. Larger depths must give
    // the same error, since reading stops at the limit whatever follows.
    EXPECT_EQ(decode_host_control(video_info_with(254)).error().text(), kNesting);
    EXPECT_EQ(decode_host_control(video_info_with(300)).error().text(), kNesting);
    EXPECT_EQ(decode_host_control(video_info_with(500000)).error().text(), kNesting);
}

TEST(HostControlDecode, HostileChunkedTexts) {
    // Nested indefinite texts are malformed for the viewer's readers, at the first inner chunk.
    auto head = unhex("a1" + T("Denied") + "a1" + T("reason"));
    // A copy, because the bare head is needed again for the second case.
    auto nested = head;
    // Half of the remaining room goes to the opening bytes and half to the breaks, so the payload
    // stays within the limit and is refused for its nesting, not its size.
    const std::size_t open = (kControlMaxPayload - head.size()) / 2;
    nested.insert(nested.end(), open, 0x7F);
    nested.insert(nested.end(), open, 0xFF);
    // The outer text starts at head.size(), so the first inner chunk is one byte later.
    EXPECT_EQ(decode_host_control(nested).error().text(), syntax(head.size() + 1));
    // A full frame of one-byte chunks is joined by a loop.
    auto chunks = head;
    chunks.push_back(0x7F);
    // Three bytes of room are asked for: two for the next chunk and one for the closing break.
    while (chunks.size() + 3 <= kControlMaxPayload) {
        chunks.push_back(0x61);
        chunks.push_back('x');
    }
    chunks.push_back(0xFF);
    auto r = decode_host_control(chunks);
    ASSERT_TRUE(r);
    // Without the head, the opening 7f and the closing ff, two bytes are left for each character.
    EXPECT_EQ(std::get<Denied>(*r).reason.size(), (chunks.size() - head.size() - 2) / 2);
}

TEST(HostControlDebug, Texts) {
    // A message without fields prints as its bare name.
    EXPECT_EQ(debug_text(HostControl{VideoStop{}}), "VideoStop");
    // Denied is a record of its own, so its name appears twice, once for the variant and once for
    // the record. Turkish letters are printed as they are.
    EXPECT_EQ(debug_text(HostControl{Denied{"Eri\xC5\x9Fim kodu (PIN) yanl\xC4\xB1\xC5\x9F.", 4}}),
              "Denied(Denied { reason: \"Eri\xC5\x9Fim kodu (PIN) yanl\xC4\xB1\xC5\x9F.\", code: 4 })");
    // VideoStart keeps its fields in the variant itself, so the name appears once.
    EXPECT_EQ(debug_text(HostControl{VideoStart{{1920, 1080, 30}}}),
              "VideoStart { info: VideoInfo { width: 1920, height: 1080, fps: 30 } }");
    EXPECT_EQ(debug_text(HostControl{InputStatus{false, "unavailable"}}), "InputStatus { ok: false, reason: \"unavailable\" }");
    EXPECT_EQ(debug_text(HostControl{HelloAck{2, "", VideoInfo{1920, 1080, 30}, 1}}),
              "HelloAck(HelloAck { version: 2, host_name: \"\", video: Some(VideoInfo { width: 1920, height: 1080, fps: 30 }), "
              "features: 1 })");
    // Printed directly and not as a HostControl, the record has no outer name. Quotes, backslashes
    // and control characters are escaped, as in the error texts.
    EXPECT_EQ(debug_text(HelloAck{2, "a\"b\\\n\x1b", std::nullopt, 0}),
              "HelloAck { version: 2, host_name: \"a\\\"b\\\\\\n\\u{1b}\", video: None, features: 0 }");
    // Some(0) and None stay apart: nothing skipped is not the same as not reported.
    EXPECT_EQ(debug_text(VideoStats{"", true, 30, 4200, 3100, 18000, 30, 0, std::nullopt}),
              "VideoStats { encoder: \"\", hardware: true, fps: 30, kbps: 4200, encode_us: 3100, rtt_us: 18000, "
              "capture_fps: Some(30), skipped: Some(0), loss_permille: None }");
    // The scale is printed as held. The rule that 100 is left out belongs to the wire form only.
    EXPECT_EQ(debug_text(CursorShape{1234567, 1, 1, 0, 0, WireBytes{{1, 0, 0, 0, 0}}, 100}),
              "CursorShape { id: 1234567, width: 1, height: 1, hot_x: 0, hot_y: 0, rle: WireBytes([1, 0, 0, 0, 0]), "
              "scale_pct: 100 }");
    EXPECT_EQ(debug_text(CursorPos{0.5f, 0.25f, true, 1234567}), "CursorPos { x: 0.5, y: 0.25, visible: true, shape: 1234567 }");
    // 0.1 is printed with the digits of the float; widened to double first it would show as
    // 0.10000000149. A whole number keeps its decimal point.
    EXPECT_EQ(debug_text(CursorPos{0.1f, 1.0f, false, 0}), "CursorPos { x: 0.1, y: 1.0, visible: false, shape: 0 }");
    EXPECT_EQ(debug_text(FileEntry{"uygulama.log", false, 512, std::nullopt}),
              "FileEntry { name: \"uygulama.log\", is_dir: false, size: 512, modified: None }");
    EXPECT_EQ(debug_text(FileEntry{"d", true, 0, 1700000000}), "FileEntry { name: \"d\", is_dir: true, size: 0, modified: Some(1700000000) }");
    // The bytes are listed as decimal numbers, without quotes or hex.
    EXPECT_EQ(debug_text(WireBytes{{255, 0, 16}}), "WireBytes([255, 0, 16])");
    EXPECT_EQ(debug_text(WireBytes{}), "WireBytes([])");
    // Lists and optional values nest inside the outer form, with Some around a negative time as
    // well.
    EXPECT_EQ(debug_text(HostControl{FileList{"/", {FileEntry{"a", false, 1, -1}}}}),
              "FileList { path: \"/\", entries: [FileEntry { name: \"a\", is_dir: false, size: 1, modified: Some(-1) }] }");
}

}  // namespace
}  // namespace ryn::wire
