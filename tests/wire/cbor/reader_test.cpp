/*
 * Feeds short hex inputs to the CBOR reader and compares the value, or the full text of the error,
 * with a literal. The decoding tests share one path: unhex makes the bytes, a Decoder walks them,
 * and a read or skip function pulls heads from it and returns either a value or a DecodeError. The
 * Decoder carries the state between calls: its position moves on with what is read, so checks that
 * share one Decoder depend on their order. Error texts are compared letter for letter, so a
 * reworded message fails here even when the decoding is right.
 */
#include "wire/cbor/reader.hpp"

#include <gtest/gtest.h>

#include "wire/cbor/writer.hpp"
#include "testing/hex.hpp"

namespace ryn::wire::cbor {
namespace {

using ryn::testing::unhex;

// Without an offset the semantic form prints None, with one it prints Some(n), so the two calls
// below differ only in the second argument.
TEST(CborDecodeError, TextForms) {
    EXPECT_EQ(DecodeError::end_of_input().text(),
              "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
    EXPECT_EQ(DecodeError::malformed(12).text(), "Syntax(12)");
    EXPECT_EQ(DecodeError::semantic("missing field `version`").text(), "Semantic(None, \"missing field `version`\")");
    EXPECT_EQ(DecodeError::semantic("expected bool", 7).text(), "Semantic(Some(7), \"expected bool\")");
    EXPECT_EQ(DecodeError::nesting().text(), "RecursionLimitExceeded");
    // Quotes, backslashes and controls inside the message are escaped.
    EXPECT_EQ(DecodeError::semantic(std::string("a\"b\\c\td\ne\r\0f\x1b" "g", 14)).text(),
              R"(Semantic(None, "a\"b\\c\td\ne\r\0f\u{1b}g"))");
}

TEST(CborQuoted, EscapesWhatCannotBePrinted) {
    std::string s;
    append_quoted(s, "Eri\xC5\x9Fim \xE2\x80\x8B\xC2\xA0x");  // Turkish letter kept, ZWSP and NBSP escaped
    EXPECT_EQ(s, "\"Eri\xC5\x9Fim \\u{200b}\\u{a0}x\"");
    s.clear();
    // The literal is split because `\xFFa` would be read as one longer hex escape. The lone FF is
    // not UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
    append_quoted(s, "\xFF" "a");
    EXPECT_EQ(s, "\"\xEF\xBF\xBD" "a\"");
}

TEST(CborFloatText, AlwaysHasADecimalPoint) {
    EXPECT_EQ(float_with_point(2.0), "2.0");
    EXPECT_EQ(float_with_point(1.5), "1.5");
    EXPECT_EQ(float_with_point(0.1), "0.1");
    EXPECT_EQ(float_with_point(-0.0), "-0.0");
    // Large and small values are written out in full, without an exponent: 1e16 gives 17 digits
    // and then the `.0`.
    EXPECT_EQ(float_with_point(1e16), "10000000000000000.0");
    EXPECT_EQ(float_with_point(1e-7), "0.0000001");
}

TEST(CborUtf8, ValidityAndLossyForm) {
    // One character of each length: 61 is one byte, c3 a7 two, e2 82 ac three and f0 9f 98 80
    // four.
    EXPECT_TRUE(valid_utf8(unhex("61 c3 a7 e2 82 ac f0 9f 98 80")));
    EXPECT_FALSE(valid_utf8(unhex("c0 80")));        // overlong
    EXPECT_FALSE(valid_utf8(unhex("ed a0 80")));     // surrogate
    EXPECT_FALSE(valid_utf8(unhex("f4 90 80 80")));  // above U+10FFFF
    EXPECT_FALSE(valid_utf8(unhex("e2 82")));        // cut short
    // The stray ff gives one replacement character, and the cut sequence e2 82 at the end gives
    // one for both of its bytes, not two.
    EXPECT_EQ(lossy_utf8(unhex("61 ff 62 e2 82")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(CborDecoder, HeadsAndMalformedForms) {
    // 1c is major type 0 with additional information 28, a reserved value. The error carries the
    // offset of the head itself, here 0.
    auto in = unhex("1c");
    Decoder d(in);
    auto h = d.pull();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), DecodeError::malformed(0));

    // 1f, 3f and df ask for an indefinite length on integers and a tag, which have none. 1d and fe
    // use the reserved values 29 and 30.
    for (const char* bad : {"1f", "3f", "df", "1d", "fe"}) {
        auto b = unhex(bad);
        Decoder bd(b);
        auto r = bd.pull();
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().category(), DecodeError::Category::Malformed) << bad;
    }

    // 19 announces a two-byte argument and only one byte follows. The head is well formed as far
    // as it goes, so this has to be end of input and not a malformed head.
    auto cut = unhex("19 01");
    Decoder cd(cut);
    auto r = cd.pull();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DecodeError::end_of_input());
}

TEST(CborDecoder, PutBackHeadComesAgain) {
    auto in = unhex("05 06");
    Decoder d(in);
    auto a = d.pull();
    ASSERT_TRUE(a);
    // push takes back the head just pulled and moves the position to where that head began. The
    // next pull must give 5 again and the one after it 6, so nothing is lost or read twice.
    d.push(*a);
    EXPECT_EQ(d.position(), 0u);
    EXPECT_EQ(d.pull()->arg, 5u);
    EXPECT_EQ(d.pull()->arg, 6u);
}

struct DescribeCase {
    const char* bytes;
    const char* text;
};

TEST(CborDescribe, NamesEveryKindOfItem) {
    // Only the head is pulled, so c1 needs no content after it and ff is named like any other
    // head. Negative integers are -1 minus the argument: 24 holds 4 and gives -5, and 3b with
    // eight ff bytes gives -2^64, which no 64-bit type can hold.
    const DescribeCase cases[] = {
        {"05", "integer `5`"},
        {"24", "integer `-5`"},
        {"3b ff ff ff ff ff ff ff ff", "integer `-18446744073709551616`"},
        {"f9 40 00", "floating point `2.0`"},
        {"f4", "boolean `false`"},
        {"f5", "boolean `true`"},
        {"f6", "null"},
        {"f7", "undefined"},
        {"f0", "simple"},
        {"c1", "tag"},
        {"ff", "break"},
        {"40", "bytes"},
        {"60", "string"},
        {"80", "sequence"},
        {"a0", "map"},
    };
    for (const auto& c : cases) {
        auto in = unhex(c.bytes);
        Decoder d(in);
        auto h = d.pull();
        ASSERT_TRUE(h) << c.bytes;
        EXPECT_EQ(describe(*h), c.text) << c.bytes;
    }
}

// One row: input bytes, the reader, the expected error text (empty: success).
struct FieldCase {
    const char* bytes;
    const char* expected;  // error text or "ok:<value>"
};

// Folds both outcomes into one string so that a row is a single comparison. The `ok:` prefix keeps
// a decoded number from being mistaken for an error text.
std::string run_unsigned(const char* bytes, std::uint64_t max, std::string_view width) {
    auto in = unhex(bytes);
    Decoder d(in);
    auto r = read_unsigned(d, max, width);
    return r ? "ok:" + std::to_string(*r) : r.error().text();
}

TEST(CborFieldRules, UnsignedIntegers) {
    // 65535 is the last value that passes for this maximum; 0x00011170, or 70000, in the next row
    // is refused and named in the message together with the width.
    EXPECT_EQ(run_unsigned("19 ff ff", 65535, "u16"), "ok:65535");
    EXPECT_EQ(run_unsigned("1a 00 01 11 70", 65535, "u16"),
              "Semantic(None, \"invalid value: integer `70000`, expected u16\")");
    // 20 is -1. A negative value gets its own message, not the out-of-range one.
    EXPECT_EQ(run_unsigned("20", 65535, "u16"), "Semantic(None, \"unexpected negative integer\")");
    EXPECT_EQ(run_unsigned("f9 40 00", 65535, "u16"),
              "Semantic(None, \"invalid type: floating point `2.0`, expected integer\")");
    // Tags other than 2 and 3 are passed over; any width of argument is accepted.
    EXPECT_EQ(run_unsigned("d9 d9 f7 1b 00 00 00 00 00 00 00 07", 255, "u8"), "ok:7");
    // Big numbers: leading zeros ignored, at most 16 significant bytes.
    EXPECT_EQ(run_unsigned("c2 43 00 01 00", 65535, "u16"), "ok:256");
    // The number comes as an indefinite byte string: the chunks 01 and 00 are joined before they
    // are read as one big-endian number, 0x0100 = 256.
    EXPECT_EQ(run_unsigned("c2 5f 41 01 41 00 ff", 65535, "u16"), "ok:256");
    // Nine bytes, 01 and eight zeros, are 2^64, one more than the largest unsigned 64-bit value.
    EXPECT_EQ(run_unsigned("c2 49 01 00 00 00 00 00 00 00 00", UINT64_MAX, ""),
              "Semantic(None, \"integer too large\")");
    // Twenty bytes, of which the first eleven are zero. Nine significant bytes remain, so the
    // value is too large for the integer but not over the 16-byte limit.
    EXPECT_EQ(run_unsigned("c2 54 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00", UINT64_MAX, ""),
              "Semantic(None, \"integer too large\")");
    // Here the leading byte is 01, so all 17 bytes are significant and the length limit answers
    // before the value does.
    EXPECT_EQ(run_unsigned("c2 51 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", UINT64_MAX, ""),
              "Semantic(None, \"bigint too large\")");
    // Tag 3 means -1 minus the number, so a content of 0 is -1 and is still negative.
    EXPECT_EQ(run_unsigned("c3 41 00", UINT64_MAX, ""), "Semantic(None, \"unexpected negative integer\")");
    // A negative big number is negative first, whatever its size.
    EXPECT_EQ(run_unsigned("c3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", UINT64_MAX, ""),
              "Semantic(None, \"unexpected negative integer\")");
    // Tag 2 commits the reader to a byte string; a plain integer behind it is not taken as the
    // value.
    EXPECT_EQ(run_unsigned("c2 05", UINT64_MAX, ""),
              "Semantic(None, \"invalid type: integer `5`, expected bytes\")");
    EXPECT_EQ(run_unsigned("1b ff ff ff ff ff ff ff ff", UINT64_MAX, ""), "ok:18446744073709551615");
}

TEST(CborFieldRules, SignedIntegers) {
    // Same folding as run_unsigned, with a lower bound as well. The rows sit on either side of
    // each bound, since -1 minus the argument makes the negative side easy to miss by one.
    auto run = [](const char* bytes, std::int64_t lo, std::int64_t hi, std::string_view w) {
        auto in = unhex(bytes);
        Decoder d(in);
        auto r = read_signed(d, lo, hi, w);
        return r ? "ok:" + std::to_string(*r) : r.error().text();
    };
    // -1 - 0x7fffffff is exactly INT32_MIN, the lowest value allowed.
    EXPECT_EQ(run("3a 7f ff ff ff", INT32_MIN, INT32_MAX, "i32"), "ok:-2147483648");
    EXPECT_EQ(run("1a 80 00 00 00", INT32_MIN, INT32_MAX, "i32"),
              "Semantic(None, \"invalid value: integer `2147483648`, expected i32\")");
    // -1 - 2^63 is one below INT64_MIN. The argument itself fits in 64 unsigned bits, so the
    // reader must check before it negates; the next row, with argument 2^63 - 1, is the lowest
    // that passes.
    EXPECT_EQ(run("3b 80 00 00 00 00 00 00 00", INT64_MIN, INT64_MAX, ""), "Semantic(None, \"integer too large\")");
    EXPECT_EQ(run("3b 7f ff ff ff ff ff ff ff", INT64_MIN, INT64_MAX, ""), "ok:-9223372036854775808");
    EXPECT_EQ(run("1b 80 00 00 00 00 00 00 00", INT64_MIN, INT64_MAX, ""), "Semantic(None, \"integer too large\")");
    // -1 - 4 = -5. The big-number forms obey the same bounds as the plain ones in the rows that
    // follow.
    EXPECT_EQ(run("c3 41 04", INT64_MIN, INT64_MAX, ""), "ok:-5");
    EXPECT_EQ(run("c3 48 7f ff ff ff ff ff ff ff", INT64_MIN, INT64_MAX, ""), "ok:-9223372036854775808");
    EXPECT_EQ(run("c3 48 80 00 00 00 00 00 00 00", INT64_MIN, INT64_MAX, ""), "Semantic(None, \"integer too large\")");
    EXPECT_EQ(run("c2 48 80 00 00 00 00 00 00 00", INT64_MIN, INT64_MAX, ""), "Semantic(None, \"integer too large\")");
}

TEST(CborFieldRules, FloatsBoolsTextsAndOptionals) {
    {
        // Tag c1 in front of the single-precision 1.5 is passed over.
        auto in = unhex("c1 fa 3f c0 00 00");
        Decoder d(in);
        EXPECT_EQ(*read_float(d), 1.5);
    }
    {
        // An integer is not converted to a float, even though 1 could be held exactly.
        auto in = unhex("01");
        Decoder d(in);
        EXPECT_EQ(read_float(d).error().text(), "Semantic(None, \"invalid type: integer `1`, expected float\")");
    }
    {
        auto in = unhex("00 01");
        Decoder d(in);
        // Reads the first item so that the failing one starts at offset 1. The error must then say
        // Some(1), an offset counted from the start of the input.
        ASSERT_TRUE(d.pull());
        EXPECT_EQ(read_bool(d).error().text(), "Semantic(Some(1), \"expected bool\")");
    }
    {
        // Indefinite text whose chunks are definite or, in turn, indefinite: all joined.
        auto in = unhex("7f 61 61 7f 62 62 63 ff 61 64 ff");
        // The first ff closes only the inner text, so the pieces are `a`, then `b` and `c` from
        // the inner text, then `d` after it.
        Decoder d(in);
        std::string s;
        ASSERT_TRUE(read_text(d, s));
        EXPECT_EQ(s, "abcd");
    }
    {
        // A character split between chunks is malformed at the chunk's head.
        auto in = unhex("7f 61 61 61 c3 61 a7 ff");
        // The third chunk's head is at offset 3 and its only byte is c3. Joined with the a7 of the
        // next chunk it would be valid, so each chunk has to be checked by itself before joining.
        Decoder d(in);
        std::string s;
        EXPECT_EQ(read_text(d, s).error(), DecodeError::malformed(3));
    }
    {
        // A byte string may not be a chunk of a text, even when its bytes are plain ASCII; the
        // error points at the chunk's head.
        auto in = unhex("7f 41 61 ff");
        Decoder d(in);
        std::string s;
        EXPECT_EQ(read_text(d, s).error(), DecodeError::malformed(1));
    }
    {
        // This dialect refuses nested indefinite chunks and puts its own wording after `expected`.
        // The inner 7f at offset 1 is what fails, where the default dialect above joins such
        // chunks.
        Dialect strict{"a string", false};
        auto in = unhex("7f 7f ff ff");
        Decoder d(in, strict);
        std::string s;
        EXPECT_EQ(read_text(d, s).error(), DecodeError::malformed(1));
        auto in2 = unhex("41 00");
        Decoder d2(in2, strict);
        EXPECT_EQ(read_text(d2, s).error().text(), "Semantic(None, \"invalid type: bytes, expected a string\")");
    }
    {
        // The undefined item counts as absent and is consumed. The null after it sits behind a
        // tag, so it is not absent, and read_text then reports it as a wrong type.
        auto in = unhex("f7 c1 f6");
        Decoder d(in);
        EXPECT_TRUE(*read_absent(d));
        EXPECT_FALSE(*read_absent(d));  // a tag in front: handed back to the inner rule
        std::string s;
        EXPECT_EQ(read_text(d, s).error().text(), "Semantic(None, \"invalid type: null, expected string\")");
    }
}

TEST(CborSkip, PassesOverWellFormedItems) {
    // A map of two entries: `a` holds an indefinite array with an integer, a big number, a float
    // and an indefinite map, and `b` holds a chunked text. The 07 after it shows that skipping
    // stops at the right byte.
    auto in = unhex("a2 61 61 9f 01 c2 41 05 f9 3c 00 bf 61 62 c1 80 ff ff 61 62 7f 61 78 ff 07");
    Decoder d(in);
    ASSERT_TRUE(skip_value(d));
    EXPECT_EQ(d.pull()->arg, 7u);
    // The levels taken on the way down must all be given back, or a long run of harmless items
    // would use up the budget.
    EXPECT_EQ(d.budget(), Decoder::kNestingBudget);
}

TEST(CborSkip, RefusesWhatIsNotWellFormed) {
    // Skipping still checks what it passes over: unassigned simple values, a break where a map
    // value is due, and bad UTF-8, reported at the text's head at offset 1. The last row is -1 -
    // 2^127. Skipping calls it too large, while read_unsigned calls the same bytes negative.
    const FieldCase cases[] = {
        {"81 f0", "Semantic(None, \"invalid type: simple, expected known simple value\")"},
        {"bf 61 61 ff", "Semantic(None, \"invalid type: break, expected non-break\")"},
        {"81 62 c3 28", "Syntax(1)"},
        {"82 01", "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
        {"c3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "Semantic(None, \"integer too large\")"},
    };
    for (const auto& c : cases) {
        auto in = unhex(c.bytes);
        Decoder d(in);
        auto r = skip_value(d);
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_EQ(r.error().text(), c.expected) << c.bytes;
    }
}

TEST(CborSkip, NestingBudgetBoundsDepth) {
    for (std::size_t depth : {256u, 257u, 100000u}) {
        // 0x81 is an array of one item, so a run of them opens one level per byte around the
        // integer 0.
        std::vector<std::uint8_t> in(depth, 0x81);
        in.push_back(0x00);
        Decoder d(in);
        auto r = skip_value(d);
        // The expected outcome follows the constant, but 256 and 257 sit on either side of the
        // limit only while the budget is 256.
        if (depth <= Decoder::kNestingBudget) {
            EXPECT_TRUE(r) << depth;
        } else {
            ASSERT_FALSE(r) << depth;
            EXPECT_EQ(r.error(), DecodeError::nesting());
        }
    }
    // Tags walked while skipping take levels too.
    std::vector<std::uint8_t> tags(300, 0xC1);
    tags.push_back(0x00);
    Decoder d(tags);
    // 300 tags in a row are more than the budget, although no array or map is opened.
    EXPECT_EQ(skip_value(d).error(), DecodeError::nesting());
}

TEST(CborHostile, NestedIndefiniteTextChunksAreReadWithoutRecursion) {
    // 262,144 bytes: indefinite texts nested in each other, then all their breaks.
    std::vector<std::uint8_t> in(131072, 0x7F);
    // Each ff closes one text, so the two runs must be equally long for the input to be complete.
    in.insert(in.end(), 131072, 0xFF);
    {
        Decoder d(in);
        std::string s;
        // The nesting is far deeper than the budget and still succeeds, so chunks of a text take
        // no levels. None of them holds a character, which is why the result is empty.
        ASSERT_TRUE(read_text(d, s));
        EXPECT_TRUE(s.empty());
    }
    {
        Decoder d(in);
        ASSERT_TRUE(skip_value(d));
    }
    // The same without the breaks ends as end of input, not as a crash.
    std::vector<std::uint8_t> open(262144, 0x7F);
    Decoder d(open);
    std::string s;
    EXPECT_EQ(read_text(d, s).error(), DecodeError::end_of_input());
}

TEST(CborRecords, FieldsDuplicatesAndMissing) {
    // The place in this list is the index given to the callback, and the mask passed to
    // require_fields has one bit per entry, so 0b11 asks for both.
    static constexpr std::string_view fields[] = {"a", "b"};
    auto run = [](const char* bytes) -> std::string {
        auto in = unhex(bytes);
        Decoder d(in);
        // The caller pulls the map's head and hands it over; read_record_fields then reads only
        // keys and calls back for the value of a known one.
        auto h = d.pull();
        std::uint64_t a = 0, b = 0;
        auto seen = read_record_fields(d, *h, fields, [&](std::size_t i) -> DecodeStatus {
            auto v = read_unsigned(d, UINT64_MAX, "");
            // An error in a value is passed out through the callback and ends the whole record.
            if (!v) return base::Err{std::move(v).error()};
            (i == 0 ? a : b) = *v;
            return base::ok;
        });
        if (!seen) return seen.error().text();
        if (auto s = require_fields(*seen, 0b11, fields); !s) return s.error().text();
        return std::to_string(a) + "," + std::to_string(b);
    };
    // `b` comes first on the wire, yet each value lands in its own variable: order is free.
    EXPECT_EQ(run("a2 61 62 02 61 61 01"), "1,2");
    // An indefinite map, a key given as a byte string, and the unknown key `z`, whose array value
    // is skipped whole.
    EXPECT_EQ(run("bf 41 61 01 61 7a 82 01 02 61 62 02 ff"), "1,2");
    // The second `a` carries f0, which would be an error of its own. The duplicate is reported, so
    // the key is checked before its value is read.
    EXPECT_EQ(run("a2 61 61 01 61 61 f0"), "Semantic(None, \"duplicate field `a`\")");
    // Both fields are missing and the first in the list is the one named.
    EXPECT_EQ(run("a0"), "Semantic(None, \"missing field `a`\")");
    EXPECT_EQ(run("a1 00 01"), "Semantic(None, \"invalid type: integer `0`, expected str or bytes\")");
    // A key must have a definite length: an indefinite text is refused, though its type is string.
    EXPECT_EQ(run("a1 7f ff 01"), "Semantic(None, \"invalid type: string, expected str or bytes\")");
}

}  // namespace
}  // namespace ryn::wire::cbor
