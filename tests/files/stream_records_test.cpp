/*
 * Checks how stream frames and listing chunks are turned into CBOR and back. A frame is a map with
 * one entry, named Header or Trailer, and a header holds another such map that names its variant.
 * Encoding is compared with fixed bytes and by round trips. Decoding is also fed payloads built
 * with the raw writer, because a peer may send forms that the encoder does not produce, such as
 * arrays in place of maps.
 */
#include <gtest/gtest.h>

#include "files/stream_records.hpp"
#include "testing/hex.hpp"
#include "wire/cbor/writer.hpp"

namespace ryn::files {
namespace {

using ryn::testing::unhex;

// Collects what build writes. The writer is told the count of a map or array up front, so build
// must then write exactly that many items, or the payload is malformed.
std::vector<std::uint8_t> cbor_of(const std::function<void(wire::cbor::Writer&)>& build) {
    std::vector<std::uint8_t> out;
    wire::cbor::Writer w(out);
    build(w);
    return out;
}

TEST(StreamRecords, WritesTheDocumentedBytes) {
    // Fixes key order and number widths as well as values. The absent message is still written, as
    // null (F6), so the innermost map has three entries (A3).
    const Frame result = StreamHeader{UploadResultHeader{3, true, std::nullopt}};
    EXPECT_EQ(encode_frame(result), unhex("A1 66 48 65 61 64 65 72 A1 6C 55 70 6C 6F 61 64 52 65 73 75 6C 74 A3 62 69 64 03 "
                                          "62 6F 6B F5 67 6D 65 73 73 61 67 65 F6"));
    // 64 characters plus 19 bytes of framing: 1 for the outer map, 8 for "Trailer", 1 for the
    // inner map, 7 for "sha256" and 2 for the text's length head.
    const Frame trailer = Trailer{std::string(64, 'a')};
    EXPECT_EQ(encode_frame(trailer).size(), 83u);
    // The time 86400 is 0x15180, too large for two bytes, so it ends the record as 1A 00 01 51 80.
    // The size 5 fits in a single byte.
    const FileEntry a{"a.txt", false, 5, 86400};
    EXPECT_EQ(encode_file_entries(std::span(&a, 1)),
              unhex("81 A4 64 6E 61 6D 65 65 61 2E 74 78 74 66 69 73 5F 64 69 72 F4 64 73 69 7A 65 05 68 6D 6F 64 69 66 "
                    "69 65 64 1A 00 01 51 80"));
    const FileEntry b{"b", true, 0, std::nullopt};
    EXPECT_EQ(encode_file_entries(std::span(&b, 1)),
              unhex("81 A4 64 6E 61 6D 65 61 62 66 69 73 5F 64 69 72 F5 64 73 69 7A 65 00 68 6D 6F 64 69 66 69 65 64 F6"));
}

TEST(StreamRecords, EveryRecordRoundTrips) {
    // Includes the largest id and size, an absent and a present message, and a list header both
    // with and without the count of left-out entries.
    const std::vector<Frame> frames = {
        StreamHeader{DownloadHeader{7, "a\\b.txt", 1u << 20}},
        StreamHeader{UploadHeader{UINT32_MAX, "rapor.pdf", UINT64_MAX}},
        StreamHeader{DownloadErrorHeader{1, "x", "Bu dosya indirilemiyor."}},
        StreamHeader{UploadResultHeader{2, false, "İptal edildi."}},
        StreamHeader{ListHeader{"req", "a\\b", std::nullopt, true}},
        StreamHeader{ListHeader{"req", "", "Bu klasör açılamıyor.", false}},
        StreamHeader{ListHeader{"req", "a", std::nullopt, false, 3}},
        Trailer{"00ff"},
    };
    for (const auto& f : frames) {
        auto back = decode_frame(encode_frame(f));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, f);
    }
    // A time before the epoch is negative and must come back with its sign.
    const FileEntry neg{"old", false, 1, -5};
    auto entries = decode_listing_chunk(encode_file_entries(std::span(&neg, 1)));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->at(0), neg);
}

// Payloads built by hand: what a peer may send and how the reader takes it.
struct DecodeCase {
    std::string what;
    std::vector<std::uint8_t> payload;
    std::optional<Frame> want;      // decoded value, or
    std::string error_contains;     // a fault whose text holds this
};

TEST(StreamRecords, DecodingRulesAndFaults) {
    // Wraps body in the two outer maps, so that a case spells out only the variant's fields. body
    // must write exactly one item, a map or an array.
    auto header = [](std::string_view variant, const std::function<void(wire::cbor::Writer&)>& body) {
        return cbor_of([&](wire::cbor::Writer& w) {
            w.map(1), w.text("Header"), w.map(1), w.text(variant);
            body(w);
        });
    };
    std::vector<DecodeCase> cases;
    cases.push_back({"fields in another order with an extra nested key",
                     header("Download", [](wire::cbor::Writer& w) {
                         // Fields are found by key, not by position. The unknown key's value is a
                         // map holding an array, and the reader must skip all of it to reach
                         // "path".
                         w.map(4), w.text("size"), w.uint(9), w.text("extra"), w.map(1), w.text("k"), w.array(1), w.uint(1),
                             w.text("path"), w.text("p"), w.text("id"), w.uint(4);
                     }),
                     Frame{StreamHeader{DownloadHeader{4, "p", 9}}}, ""});
    cases.push_back({"UploadResult without message",
                     header("UploadResult", [](wire::cbor::Writer& w) { w.map(2), w.text("id"), w.uint(1), w.text("ok"), w.boolean(true); }),
                     Frame{StreamHeader{UploadResultHeader{1, true, std::nullopt}}}, ""});
    // Undefined reads like null and like a missing key: no message.
    cases.push_back({"UploadResult with undefined message",
                     header("UploadResult", [](wire::cbor::Writer& w) {
                         w.map(3), w.text("id"), w.uint(1), w.text("ok"), w.boolean(false), w.text("message"), w.undefined();
                     }),
                     Frame{StreamHeader{UploadResultHeader{1, false, std::nullopt}}}, ""});
    // Without keys, the position alone tells the fields apart: id, path, size.
    cases.push_back({"array form in field order",
                     header("Download", [](wire::cbor::Writer& w) { w.array(3), w.uint(1), w.text("x"), w.uint(2); }),
                     Frame{StreamHeader{DownloadHeader{1, "x", 2}}}, ""});
    cases.push_back({"bytes after the item are ignored",
                     [&] {
                         auto p = header("Download", [](wire::cbor::Writer& w) { w.array(3), w.uint(1), w.text("x"), w.uint(2); });
                         // A lone FF is a CBOR break code and could not start an item, so decoding
                         // succeeds only if the reader stops after the first one.
                         p.push_back(0xFF);
                         return p;
                     }(),
                     Frame{StreamHeader{DownloadHeader{1, "x", 2}}}, ""});
    // A peer that does not know the count of left-out entries sends four fields, in either form.
    cases.push_back({"List without the count, as a map",
                     header("List", [](wire::cbor::Writer& w) {
                         w.map(4), w.text("request"), w.text("r"), w.text("path"), w.text("p"), w.text("error"), w.null(),
                             w.text("truncated"), w.boolean(true);
                     }),
                     Frame{StreamHeader{ListHeader{"r", "p", std::nullopt, true, 0}}}, ""});
    cases.push_back({"List without the count, as an array",
                     header("List", [](wire::cbor::Writer& w) { w.array(4), w.text("r"), w.text("p"), w.null(), w.boolean(false); }),
                     Frame{StreamHeader{ListHeader{"r", "p", std::nullopt, false, 0}}}, ""});
    cases.push_back({"List with the count, as an array",
                     header("List", [](wire::cbor::Writer& w) { w.array(5), w.text("r"), w.text("p"), w.null(), w.boolean(false), w.uint(2); }),
                     Frame{StreamHeader{ListHeader{"r", "p", std::nullopt, false, 2}}}, ""});
    // The count is the only element that may be left out, so four is the minimum and the error
    // names it.
    cases.push_back({"List of three elements", header("List", [](wire::cbor::Writer& w) { w.array(3), w.text("r"), w.text("p"), w.null(); }),
                     std::nullopt, "4 elements"});
    cases.push_back({"missing size", header("Download", [](wire::cbor::Writer& w) { w.map(2), w.text("id"), w.uint(1), w.text("path"), w.text("x"); }),
                     std::nullopt, "size"});
    // Both ids have the same value, so the repetition itself is the fault, not a conflict between
    // values.
    cases.push_back({"repeated id", header("Download", [](wire::cbor::Writer& w) {
                         w.map(4), w.text("id"), w.uint(1), w.text("id"), w.uint(1), w.text("path"), w.text("x"), w.text("size"), w.uint(1);
                     }),
                     std::nullopt, "id"});
    // 4294967296 is one above the largest 32-bit value; it must be refused, not wrapped round to
    // 0.
    cases.push_back({"id above u32", header("Download", [](wire::cbor::Writer& w) {
                         w.map(3), w.text("id"), w.uint(4294967296ull), w.text("path"), w.text("x"), w.text("size"), w.uint(1);
                     }),
                     std::nullopt, "4294967296"});
    cases.push_back({"negative id", header("Download", [](wire::cbor::Writer& w) {
                         w.map(3), w.text("id"), w.sint(-1), w.text("path"), w.text("x"), w.text("size"), w.uint(1);
                     }),
                     std::nullopt, "negative"});
    // The integer 1 is not taken as true.
    cases.push_back({"ok as integer", header("UploadResult", [](wire::cbor::Writer& w) { w.map(2), w.text("id"), w.uint(1), w.text("ok"), w.uint(1); }),
                     std::nullopt, "bool"});
    cases.push_back({"variant in lower case", header("download", [](wire::cbor::Writer& w) { w.array(3), w.uint(1), w.text("x"), w.uint(2); }),
                     std::nullopt, "download"});
    cases.push_back({"short array", header("Download", [](wire::cbor::Writer& w) { w.array(2), w.uint(1), w.text("x"); }),
                     std::nullopt, "3 elements"});
    cases.push_back({"bare text", cbor_of([](wire::cbor::Writer& w) { w.text("Header"); }), std::nullopt, "map"});
    // The outer map must hold exactly one entry, since its key chooses the kind of frame.
    cases.push_back({"map of two entries", cbor_of([](wire::cbor::Writer& w) { w.map(2), w.text("Trailer"), w.map(0), w.text("x"), w.uint(1); }),
                     std::nullopt, "invalid length"});
    // The head announces two text bytes and raw supplies C0 AF, an overlong form that UTF-8
    // forbids. The empty expected text matches any error, so this case checks only that decoding
    // fails.
    cases.push_back({"invalid UTF-8 text", cbor_of([](wire::cbor::Writer& w) {
                         w.map(1), w.text("Trailer"), w.map(1), w.text("sha256"), w.head(wire::cbor::Major::Text, 2), w.raw(unhex("C0 AF"));
                     }),
                     std::nullopt, ""});
    // The 300 nested arrays sit under an unknown key, so the depth limit must hold for skipped
    // values too. The final integer fills the innermost array and keeps the payload well formed.
    cases.push_back({"nesting beyond 256 levels", cbor_of([](wire::cbor::Writer& w) {
                         w.map(1), w.text("Trailer"), w.map(2), w.text("sha256"), w.text("x"), w.text("deep");
                         for (int i = 0; i < 300; ++i) w.array(1);
                         w.uint(0);
                     }),
                     std::nullopt, "Recursion"});
    for (const auto& c : cases) {
        auto got = decode_frame(c.payload);
        // A case expects either a value or a fault. The ASSERT comes first because reading the
        // value or the error is valid only in the matching state.
        if (c.want) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().text();
            EXPECT_EQ(*got, *c.want) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_NE(got.error().text().find(c.error_contains), std::string::npos) << c.what << ": " << got.error().text();
        }
    }
}

TEST(StreamRecords, ListingChunkMustBeAnArrayOfMaps) {
    EXPECT_FALSE(decode_listing_chunk(cbor_of([](wire::cbor::Writer& w) { w.bytes({}); })));
    // Holds the four fields in order, but as an array. Headers may come in that form; listing
    // entries may not.
    EXPECT_FALSE(decode_listing_chunk(cbor_of([](wire::cbor::Writer& w) { w.array(1), w.array(4), w.text("a"), w.boolean(false), w.uint(1), w.null(); })));
    // Leaving out "modified" means the time is unknown and the entry is still accepted, as it
    // would be with null.
    auto missing_time = decode_listing_chunk(cbor_of([](wire::cbor::Writer& w) {
        w.array(1), w.map(3), w.text("name"), w.text("a"), w.text("is_dir"), w.boolean(false), w.text("size"), w.uint(1);
    }));
    ASSERT_TRUE(missing_time);
    EXPECT_FALSE(missing_time->at(0).modified);
}

}  // namespace
}  // namespace ryn::files
