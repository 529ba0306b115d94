/*
 * Decodes CBOR from a byte span one item at a time, without building a tree. Decoder::pull turns
 * the next bytes into a head, and the reading rules below check that head and then fetch what
 * follows it, so the content of a string must be taken right after its head. One head can be put
 * back, which is how a rule looks ahead and leaves the item to the next rule. Containers and some
 * tags spend a nesting budget held by the decoder, which bounds the depth hostile or broken input
 * can reach. Failures travel back as values, with message texts put together by the helpers in the
 * first half.
 */
#include "wire/cbor/reader.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cassert>
#include <bit>
#include <charconv>
#include <cmath>
#include <vector>

#include "wire/cbor/writer.hpp"
#include "wire/cbor/utf8.hpp"

namespace ryn::wire::cbor {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// Digits come out lowest first into `buf` and are copied back in reverse. The largest 128-bit
// value has 39 digits, so 48 characters are enough. Zero needs its own case because the loop would
// produce no digit.
std::string u128_text(u128 v) {
    if (v == 0) return "0";
    char buf[48];
    int i = 0;
    while (v) {
        buf[i++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::string s;
    while (i) s += buf[--i];
    return s;
}

std::string i128_text(i128 v) {
    if (v >= 0) return u128_text(static_cast<u128>(v));
    // Negating the lowest i128 directly would overflow, so one is added before the negation and
    // again after it, in unsigned arithmetic. For -5: -(-5 + 1) is 4, plus 1 is 5, giving "-5".
    std::string s = u128_text(static_cast<u128>(-(v + 1)) + 1);
    s.insert(s.begin(), '-');
    return s;
}

// Decodes one UTF-8 scalar at `i`. Returns the scalar and its length, or length of the maximal
// invalid subpart with scalar -1.
struct Utf8Step {
    std::int32_t cp;
    std::size_t len;
};

// `i` must lie inside `s`, since the first byte is read unchecked. The lead byte sets how many
// continuation bytes are needed and which range the first of them may have. E2 82 AC, for example,
// gives 2, then 0x82, then 0x20AC, with length 3.
Utf8Step utf8_step(std::span<const std::uint8_t> s, std::size_t i) noexcept {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    std::uint32_t cp;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall through to the one-byte invalid
    // result, as do stray continuation bytes and leads above F4.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // After E0 a second byte below A0 would encode a scalar that fits in two bytes, which
        // UTF-8 forbids as overlong.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
        // pass U+10FFFF, the last code point.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {-1, 1};
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
        // Input that ends inside a sequence yields the length matched so far: E2 82 at the end
        // returns 2, so the cut sequence counts as one error and not two.
        if (i + j >= s.size()) return {-1, j};
        const std::uint8_t b = s[i + j];
        // The offending byte is left out of the returned length, because it may itself start a
        // valid character and has to be examined again.
        if (j == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {-1, j};
        cp = cp << 6 | (b & 0x3F);
    }
    return {static_cast<std::int32_t>(cp), need + 1};
}


// Decides whether append_quoted may copy a scalar as it is or must escape it. The plain space is
// let through first because its category, space separator, is refused below along with the other
// spaces.
bool printable(std::uint32_t cp) {
    if (cp == 0x20) return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: break;
    }
    // Combining marks would attach to the character before them in the quoted text, so they are
    // escaped too.
    return !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

// Reads the bytes of a string whose head was pulled: definite, or indefinite made of chunks of
// the same kind. Nested indefinite chunks (when the dialect allows them) are followed with a
// counter, never by recursion. `sink(span)` receives each definite piece; texts are checked to be
// UTF-8 chunk by chunk.
template <class Sink>
DecodeStatus consume_string(Decoder& d, const Head& head, Sink&& sink) {
    const bool text = head.kind == HeadKind::Text;
    auto piece = [&](const Head& h) -> DecodeStatus {
        // The piece is a view into the input, and a length beyond the remaining bytes ends as end
        // of input before the sink sees anything of it.
        auto bytes = d.take(h.arg);
        if (!bytes) return base::Err{std::move(bytes).error()};
        // The error carries the offset of the chunk's head, not of the bad byte. Since each chunk
        // is checked alone, a character split across two chunks is refused even if the joined text
        // would be valid.
        if (text && !valid_utf8(*bytes)) return base::Err{DecodeError::malformed(h.offset)};
        return sink(*bytes);
    };
    if (!head.indefinite) return piece(head);
    // Counts the indefinite strings still waiting for their break, starting with the one whose
    // head was passed in. The string is complete when the count returns to zero.
    std::size_t open = 1;
    while (open > 0) {
        auto h = d.pull();
        if (!h) return base::Err{std::move(h).error()};
        if (h->kind == HeadKind::Break) {
            --open;
        } else if (h->kind != head.kind) {
            return base::Err{DecodeError::malformed(h->offset)};
        } else if (h->indefinite) {
            // The kinds already match here, so this dialect setting decides for nested byte
            // strings as well as for texts.
            if (!d.dialect().nested_text_chunks) return base::Err{DecodeError::malformed(h->offset)};
            ++open;
        } else if (auto s = piece(*h); !s) {
            // An error from the sink stops the reading at once. Pieces handed over earlier stay
            // with the sink, so a caller can be left with partial content on failure.
            return s;
        }
    }
    return base::ok;
}

// Sink for content that is passed over. Texts read with it still have to be valid UTF-8, because
// that check comes before the sink.
constexpr auto kIgnore = [](std::span<const std::uint8_t>) -> DecodeStatus { return base::ok; };

// Big-endian magnitude of a big-number byte string (leading zeros ignored, at most 16 bytes).
Decoded<u128> read_bignum(Decoder& d, const Head& bytes) {
    // Both variables live outside the sink so that the magnitude and the size limit run on across
    // the chunks of an indefinite string.
    u128 value = 0;
    std::size_t significant = 0;
    auto s = consume_string(d, bytes, [&](std::span<const std::uint8_t> p) -> DecodeStatus {
        for (auto b : p) {
            // Zeros are skipped only until the first significant byte. For 00 01 00 the first byte
            // is dropped, the other two count, and the value is 256.
            if (significant == 0 && b == 0) continue;
            if (++significant > 16) return base::Err{DecodeError::semantic("bigint too large")};
            value = value << 8 | b;
        }
        return base::ok;
    });
    if (!s) return base::Err{std::move(s).error()};
    return value;
}

// An integer item of any form (plain heads, or tags 2/3 over a byte string) as sign and
// magnitude: the value is the magnitude, or -1 - magnitude when negative. Tags other than 2 and 3
// are passed over.
struct Integer {
    bool negative;
    u128 magnitude;
};

// Loops until a head decides the result. Range checks are left to read_unsigned and read_signed,
// because the magnitude can use all 128 bits.
Decoded<Integer> read_integer(Decoder& d) {
    for (;;) {
        auto h = d.pull();
        if (!h) return base::Err{std::move(h).error()};
        switch (h->kind) {
            case HeadKind::Unsigned: return Integer{false, h->arg};
            case HeadKind::Negative: return Integer{true, h->arg};
            case HeadKind::Tag: {
                // This `continue` belongs to the loop, not the switch: the tag is dropped and the
                // next head is examined. After tag 2 or 3 no further tag is passed over, as the
                // byte string must follow directly.
                if (h->arg != 2 && h->arg != 3) continue;
                auto b = d.pull();
                if (!b) return base::Err{std::move(b).error()};
                if (b->kind != HeadKind::Bytes) return base::Err{invalid_type(describe(*b), "bytes")};
                auto m = read_bignum(d, *b);
                if (!m) return base::Err{std::move(m).error()};
                return Integer{h->arg == 3, *m};
            }
            default: return base::Err{invalid_type(describe(*h), "integer")};
        }
    }
}

std::string escape_message(std::string_view m) {
    std::string out;
    append_quoted(out, m);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors and texts

std::string DecodeError::text() const {
    // The rendering is a fixed text per category. The semantic form quotes its message through
    // append_quoted, so quotes and control characters in names taken from the input come out
    // escaped.
    switch (category_) {
        case Category::EndOfInput:
            return "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
        case Category::Malformed: return "Syntax(" + std::to_string(offset_.value_or(0)) + ")";
        case Category::Semantic: {
            std::string s = "Semantic(";
            s += offset_ ? "Some(" + std::to_string(*offset_) + ")" : std::string("None");
            s += ", ";
            s += escape_message(message_);
            s += ")";
            return s;
        }
        case Category::Nesting: return "RecursionLimitExceeded";
    }
    return {};
}

DecodeError invalid_type(std::string_view unexpected, std::string_view expected) {
    std::string m = "invalid type: ";
    m += unexpected;
    m += ", expected ";
    m += expected;
    return DecodeError::semantic(std::move(m));
}

DecodeError invalid_integer_value(std::uint64_t value, std::string_view expected) {
    return DecodeError::semantic("invalid value: integer `" + std::to_string(value) + "`, expected " +
                                 std::string(expected));
}

DecodeError invalid_integer_value_signed(std::int64_t value, std::string_view expected) {
    return DecodeError::semantic("invalid value: integer `" + std::to_string(value) + "`, expected " +
                                 std::string(expected));
}

DecodeError invalid_length(std::size_t n, std::string_view expected) {
    return DecodeError::semantic("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// Lists the accepted names in the order given, as in "unknown variant `x`, expected one of `a`,
// `b`".
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string m = "unknown variant `";
    m += name;
    m += "`, expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) m += ", ";
        m += '`';
        m += variants[i];
        m += '`';
    }
    return DecodeError::semantic(std::move(m));
}

DecodeError missing_field(std::string_view name) {
    return DecodeError::semantic("missing field `" + std::string(name) + "`");
}

DecodeError duplicate_field(std::string_view name) {
    return DecodeError::semantic("duplicate field `" + std::string(name) + "`");
}

// ASCII bytes take a short path, and anything else goes through utf8_step, whose length is at
// least 1 even for invalid bytes, so the loop always advances.
bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        auto st = utf8_step(bytes, i);
        if (st.cp < 0) return false;
        i += st.len;
    }
    return true;
}

// Each maximal invalid subpart becomes one U+FFFD. That is three bytes long, so the result can
// outgrow the reserved size when single bad bytes are replaced.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto st = utf8_step(bytes, i);
        if (st.cp < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), st.len);
        }
        i += st.len;
    }
    return out;
}

void append_quoted(std::string& out, std::string_view text) {
    std::span<const std::uint8_t> s{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto st = utf8_step(s, i);
        const std::uint32_t cp = st.cp < 0 ? 0xFFFD : static_cast<std::uint32_t>(st.cp);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (printable(cp)) {
                    append_utf8(out, cp);
                } else {
                    char buf[16];
                    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
                    out += "\\u{";
                    out.append(buf, r.ptr);
                    out += '}';
                }
        }
        i += st.len;
    }
    out += '"';
}

// Uses the shortest digits that read back as the same value, never an exponent. A whole number
// gets ".0" so that it can't be mistaken for an integer: 1 becomes "1.0".
std::string float_with_point(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation can be long: the largest double has 309 integer digits and the smallest needs
    // 324 decimals, both within 400 characters.
    std::array<char, 400> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    std::string s(buf.data(), r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Names what was found, for the "invalid type" messages. It works from the head alone and reads no
// content, so strings and containers are named by kind only.
std::string describe(const Head& h) {
    switch (h.kind) {
        case HeadKind::Unsigned: return "integer `" + std::to_string(h.arg) + "`";
        // A negative head stands for -1 - arg, which can be as low as -2^64 and so needs the
        // 128-bit type.
        case HeadKind::Negative: return "integer `" + i128_text(-1 - static_cast<i128>(h.arg)) + "`";
        case HeadKind::Float: return "floating point `" + float_with_point(h.number) + "`";
        case HeadKind::Bytes: return "bytes";
        case HeadKind::Text: return "string";
        case HeadKind::Array: return "sequence";
        case HeadKind::Map: return "map";
        case HeadKind::Tag: return "tag";
        case HeadKind::Break: return "break";
        case HeadKind::Simple:
            switch (h.arg) {
                case 20: return "boolean `false`";
                case 21: return "boolean `true`";
                case 22: return "null";
                case 23: return "undefined";
                default: return "simple";
            }
    }
    return "simple";
}

// ---------------------------------------------------------------------------------------------
// Decoder

Decoded<Head> Decoder::pull() {
    // A head that was put back is returned first, with its original offset. `pos_` stays put,
    // since the bytes of that head were already consumed.
    if (pending_) {
        pending_ = false;
        return pending_head_;
    }
    if (pos_ >= input_.size()) return base::Err{DecodeError::end_of_input()};
    Head h;
    h.offset = pos_;
    const std::uint8_t ib = input_[pos_++];
    const unsigned major = ib >> 5;
    const unsigned info = ib & 0x1F;
    std::uint64_t arg = info;
    if (info >= 24 && info <= 27) {
        // Infos 24 to 27 announce 1, 2, 4 or 8 argument bytes, highest first. For 19 01 00 the
        // info is 25, two bytes follow, and arg becomes 256.
        const std::size_t n = std::size_t{1} << (info - 24);
        // Comparing with what is left avoids an addition that could overflow. Moving to the end on
        // failure makes later reads of input fail the same way.
        if (input_.size() - pos_ < n) {
            pos_ = input_.size();
            return base::Err{DecodeError::end_of_input()};
        }
        arg = 0;
        for (std::size_t i = 0; i < n; ++i) arg = arg << 8 | input_[pos_++];
    } else if (info >= 28 && info <= 30) {
        return base::Err{DecodeError::malformed(h.offset)};
    }
    h.arg = arg;
    switch (major) {
        case 0: h.kind = HeadKind::Unsigned; break;
        case 1: h.kind = HeadKind::Negative; break;
        case 2: h.kind = HeadKind::Bytes; break;
        case 3: h.kind = HeadKind::Text; break;
        case 4: h.kind = HeadKind::Array; break;
        case 5: h.kind = HeadKind::Map; break;
        case 6: h.kind = HeadKind::Tag; break;
        default:
            // Major type 7 reuses the info bits to select a break, one of three float widths or a
            // simple value. It returns from inside the switch, so the indefinite-length check
            // below isn't applied to its break.
            if (info == 31) {
                h.kind = HeadKind::Break;
                h.arg = 0;
            } else if (info == 25) {
                h.kind = HeadKind::Float;
                h.number = half_to_double(static_cast<std::uint16_t>(arg));
            } else if (info == 26) {
                h.kind = HeadKind::Float;
                h.number = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(arg)));
            } else if (info == 27) {
                h.kind = HeadKind::Float;
                h.number = std::bit_cast<double>(arg);
            } else {
                // Covers simple values in the initial byte and those in the byte after it: F8 14
                // arrives with arg 20, just as F4 does.
                h.kind = HeadKind::Simple;
            }
            return h;
    }
    if (info == 31) {
        // Integers and tags have no indefinite form. For strings and containers `arg` still holds
        // 31 at this point, so it is cleared below to keep it from being read as a length.
        if (major == 0 || major == 1 || major == 6) return base::Err{DecodeError::malformed(h.offset)};
        h.indefinite = true;
        h.arg = 0;
    }
    return h;
}

// There is room for one head, and a second push before the next pull would overwrite it. Rules
// therefore put back only the head they have just pulled.
void Decoder::push(const Head& head) noexcept {
    assert(!pending_ && "only one head can be put back");
    pending_ = true;
    pending_head_ = head;
}

// Tags skipped here are not charged to the nesting budget. They cost no depth because the loop
// keeps nothing for them.
Decoded<Head> Decoder::pull_past_tags() {
    for (;;) {
        auto h = pull();
        if (!h || h->kind != HeadKind::Tag) return h;
    }
}

// Takes one nesting level. Whoever enters successfully has to give the level back with leave()
// when the item is finished, or later siblings run out of budget.
DecodeStatus Decoder::enter() noexcept {
    if (budget_ == 0) return base::Err{DecodeError::nesting()};
    --budget_;
    return base::ok;
}

// Returns a view, not a copy, so it is valid only as long as the input is. The check is made on
// the full 64-bit length before it is narrowed to size_t.
Decoded<std::span<const std::uint8_t>> Decoder::take(std::uint64_t n) {
    if (input_.size() - pos_ < n) {
        pos_ = input_.size();
        return base::Err{DecodeError::end_of_input()};
    }
    auto s = input_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Rules

Decoded<Name> read_name(Decoder& d) {
    // The name is returned as a view into the input, which requires it to be in one piece.
    // Indefinite strings and those longer than the scratch size are therefore refused as a wrong
    // type, before their content is read.
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != HeadKind::Text && h->kind != HeadKind::Bytes) return base::Err{invalid_type(describe(*h), "str or bytes")};
    const bool text = h->kind == HeadKind::Text;
    if (h->indefinite || h->arg > Decoder::kScratchSize) {
        return base::Err{invalid_type(text ? "string" : "bytes", "str or bytes")};
    }
    auto bytes = d.take(h->arg);
    if (!bytes) return base::Err{std::move(bytes).error()};
    if (text && !valid_utf8(*bytes)) return base::Err{DecodeError::malformed(h->offset)};
    return Name{*bytes, text};
}

// Accepts a variant written as a bare text or as a map with exactly one pair, whose key is the
// name. For a map, the variant's value is left unread for the caller.
Decoded<Name> read_variant_selector(Decoder& d) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind == HeadKind::Text) {
        // The text is itself the name, so its head goes back for read_name to pull. A map's head
        // stays consumed, and read_name goes on to the key.
        d.push(*h);
    } else if (!(h->kind == HeadKind::Map && !h->indefinite && h->arg == 1)) {
        return base::Err{invalid_type(describe(*h), "enum")};
    }
    // Both forms take a nesting level, and it is still held on return, so the caller must leave
    // once the variant is done.
    if (auto s = d.enter(); !s) return base::Err{std::move(s).error()};
    return read_name(d);
}

// Compares bytes, so a name sent as a byte string matches as well as a text. Only the error
// message needs the lossy conversion, since byte names were never checked to be UTF-8.
Decoded<std::size_t> match_variant(const Name& name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name.view()) return i;
    }
    return base::Err{unknown_variant(name.is_text ? std::string(name.view()) : lossy_utf8(name.bytes), names)};
}

Decoded<std::uint64_t> read_unsigned(Decoder& d, std::uint64_t max, std::string_view width) {
    auto v = read_integer(d);
    if (!v) return base::Err{std::move(v).error()};
    if (v->negative) return base::Err{DecodeError::semantic("unexpected negative integer")};
    // Big numbers can exceed 64 bits, so this comes before the narrowing. A value that fits 64
    // bits but not `max` gets the other error, which can quote it: 300 against a `max` of 255.
    if (v->magnitude > UINT64_MAX) return base::Err{DecodeError::semantic("integer too large")};
    const auto u = static_cast<std::uint64_t>(v->magnitude);
    if (u > max) return base::Err{invalid_integer_value(u, width)};
    return u;
}

Decoded<std::int64_t> read_signed(Decoder& d, std::int64_t min, std::int64_t max, std::string_view width) {
    auto v = read_integer(d);
    if (!v) return base::Err{std::move(v).error()};
    // The same bound serves both signs: the largest magnitude allowed, 2^63 - 1, gives -2^63 when
    // negative, so -1 - m can't overflow.
    if (v->magnitude > static_cast<u128>(INT64_MAX)) return base::Err{DecodeError::semantic("integer too large")};
    const auto m = static_cast<std::int64_t>(v->magnitude);
    const std::int64_t s = v->negative ? -1 - m : m;
    if (s < min || s > max) return base::Err{invalid_integer_value_signed(s, width)};
    return s;
}

// Integers are not converted: an item 1 fails here, while a float of any of the three widths is
// accepted.
Decoded<double> read_float(Decoder& d) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != HeadKind::Float) return base::Err{invalid_type(describe(*h), "float")};
    return h->number;
}

Decoded<bool> read_bool(Decoder& d) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (!h->is_bool()) return base::Err{DecodeError::semantic("expected bool", h->offset)};
    return h->arg == 21;
}

// Appends to `out` without clearing it, and pieces read before an error remain there.
DecodeStatus read_text(Decoder& d, std::string& out) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != HeadKind::Text) return base::Err{invalid_type(describe(*h), d.dialect().string_expected)};
    return consume_string(d, *h, [&](std::span<const std::uint8_t> p) -> DecodeStatus {
        out.append(reinterpret_cast<const char*>(p.data()), p.size());
        return base::ok;
    });
}

DecodeStatus read_text_chunks(Decoder& d, const std::function<DecodeStatus(std::span<const std::uint8_t>)>& sink) {
    auto h = d.pull_past_tags();
    if (!h) return base::Err{std::move(h).error()};
    if (h->kind != HeadKind::Text) return base::Err{invalid_type(describe(*h), d.dialect().string_expected)};
    return consume_string(d, *h, sink);
}

// For a caller that has already pulled the head, which must be that of a text or byte string. The
// chunks are joined into one owned copy.
Decoded<std::vector<std::uint8_t>> read_string_content(Decoder& d, const Head& head) {
    std::vector<std::uint8_t> out;
    auto s = consume_string(d, head, [&](std::span<const std::uint8_t> p) -> DecodeStatus {
        out.insert(out.end(), p.begin(), p.end());
        return base::ok;
    });
    if (!s) return base::Err{std::move(s).error()};
    return out;
}

// Consumes the item only when it is null or undefined. Otherwise its head goes back, so the caller
// can read the value as if nothing had been looked at. A tag in front of a null counts as present.
Decoded<bool> read_absent(Decoder& d) {
    auto h = d.pull();
    if (!h) return base::Err{std::move(h).error()};
    if (h->is_null() || h->is_undefined()) return true;
    d.push(*h);
    return false;
}

// Walks nested items with an explicit stack, so deep input can't exhaust the call stack. Each turn
// closes the innermost frame or books one item in it, then pulls that item's head.
DecodeStatus skip_value(Decoder& d) {
    struct Frame {
        std::uint64_t remaining;  // elements, or pairs for a map
        bool indefinite;
        bool map;
        bool want_value;  // map: the key of the current pair was read
    };
    std::vector<Frame> open;  // bounded by the nesting budget
    for (;;) {
        if (!open.empty()) {
            Frame& f = open.back();
            bool at_end = false;
            // An end is looked for only where a new element or pair may start. A break in place of
            // a map value therefore reaches the switch below and is an error.
            if (!f.want_value) {
                if (f.indefinite) {
                    auto h = d.pull();
                    if (!h) return base::Err{std::move(h).error()};
                    if (h->kind == HeadKind::Break) {
                        at_end = true;
                    } else {
                        d.push(*h);
                    }
                } else {
                    at_end = f.remaining == 0;
                }
            }
            if (at_end) {
                open.pop_back();
                d.leave();
                if (open.empty()) return base::ok;
                continue;
            }
            if (f.map) {
                if (f.want_value) {
                    f.want_value = false;
                } else {
                    // A pair is counted off when its key starts. For A1 01 02 the count drops to 0
                    // at the key, `want_value` holds the frame open for the value, and the next
                    // turn closes it.
                    if (!f.indefinite) --f.remaining;
                    f.want_value = true;
                }
            } else if (!f.indefinite) {
                --f.remaining;
            }
        }
        auto h = d.pull();
        if (!h) return base::Err{std::move(h).error()};
        switch (h->kind) {
            case HeadKind::Unsigned:
            case HeadKind::Negative:
            case HeadKind::Float: break;
            case HeadKind::Simple:
                if (h->arg < 20 || h->arg > 23) return base::Err{invalid_type("simple", "known simple value")};
                break;
            case HeadKind::Break: return base::Err{invalid_type("break", "non-break")};
            case HeadKind::Bytes:
            case HeadKind::Text:
                if (auto s = consume_string(d, *h, kIgnore); !s) return s;
                break;
            case HeadKind::Array:
            case HeadKind::Map:
                if (auto s = d.enter(); !s) return s;
                open.push_back({h->arg, h->indefinite, h->kind == HeadKind::Map, false});
                continue;
            case HeadKind::Tag: {
                if (h->arg == 2 || h->arg == 3) {
                    auto b = d.pull();
                    if (!b) return base::Err{std::move(b).error()};
                    // Only a definite byte string of at most 16 bytes is treated as a number.
                    // Anything else after tag 2 or 3 is put back and skipped as the content of an
                    // ordinary tag.
                    if (b->kind == HeadKind::Bytes && !b->indefinite && b->arg <= 16) {
                        auto m = read_bignum(d, *b);
                        if (!m) return base::Err{std::move(m).error()};
                        // With the top bit set, -1 - magnitude would fall below the lowest i128.
                        if (h->arg == 3 && (*m >> 127)) return base::Err{DecodeError::semantic("integer too large")};
                        break;
                    }
                    d.push(*b);
                }
                if (auto s = d.enter(); !s) return s;
                // A tag is handled as an array of one element, so chains of tags spend the nesting
                // budget like containers do.
                open.push_back({1, false, false, false});
                continue;
            }
        }
        if (open.empty()) return base::ok;
    }
}

// On success the content of the map or array is next and one nesting level is held for the caller
// to leave. All other items end in an error, but strings and numbers are read first, so broken
// content is reported ahead of the wrong type.
Decoded<Head> open_struct_payload(Decoder& d, std::string_view expecting) {
    auto h = d.pull();
    if (!h) return base::Err{std::move(h).error()};
    std::string unexpected;
    switch (h->kind) {
        case HeadKind::Map:
        case HeadKind::Array:
            if (auto s = d.enter(); !s) return base::Err{std::move(s).error()};
            return *h;
        case HeadKind::Text: {
            std::string text;
            auto s = consume_string(d, *h, [&](std::span<const std::uint8_t> p) -> DecodeStatus {
                text.append(reinterpret_cast<const char*>(p.data()), p.size());
                return base::ok;
            });
            if (!s) return base::Err{std::move(s).error()};
            unexpected = "string ";
            append_quoted(unexpected, text);
            break;
        }
        case HeadKind::Bytes: {
            if (auto s = consume_string(d, *h, kIgnore); !s) return base::Err{std::move(s).error()};
            unexpected = "byte array";
            break;
        }
        case HeadKind::Unsigned: unexpected = describe(*h); break;
        case HeadKind::Negative:
            // Values below the 64-bit signed range are marked with their wider type: arg 2^63
            // gives "integer `-9223372036854775809` as i128".
            if (h->arg > static_cast<std::uint64_t>(INT64_MAX)) {
                unexpected = "integer `" + i128_text(-1 - static_cast<i128>(h->arg)) + "` as i128";
            } else {
                unexpected = describe(*h);
            }
            break;
        case HeadKind::Float: unexpected = describe(*h); break;
        case HeadKind::Simple:
            if (h->is_null() || h->is_undefined()) {
                unexpected = "Option value";
            } else if (h->is_bool()) {
                unexpected = describe(*h);
            } else {
                return base::Err{invalid_type("simple", "known simple value")};
            }
            break;
        case HeadKind::Break: return base::Err{invalid_type("break", "non-break")};
        case HeadKind::Tag: {
            if (h->arg == 2 || h->arg == 3) {
                auto b = d.pull();
                if (!b) return base::Err{std::move(b).error()};
                if (b->kind == HeadKind::Bytes && !b->indefinite && b->arg <= 16) {
                    auto m = read_bignum(d, *b);
                    if (!m) return base::Err{std::move(m).error()};
                    if (h->arg == 2) {
                        unexpected = "integer `" + u128_text(*m) + "` as u128";
                    } else {
                        if (*m >> 127) return base::Err{DecodeError::semantic("integer too large")};
                        unexpected = "integer `" + i128_text(-1 - static_cast<i128>(*m)) + "` as i128";
                    }
                    break;
                }
                d.push(*b);
            }
            // Taking a level first means that an exhausted budget is reported as a nesting error
            // and not as a wrong type.
            if (auto s = d.enter(); !s) return base::Err{std::move(s).error()};
            unexpected = "enum";
            break;
        }
    }
    return base::Err{invalid_type(unexpected, expecting)};
}

// Tells whether another item follows, without consuming any of it. The closing break is consumed,
// though, so after false on an indefinite container another call would read beyond it.
Decoded<bool> Items::next(Decoder& d) {
    if (indefinite_) {
        auto h = d.pull();
        if (!h) return base::Err{std::move(h).error()};
        if (h->kind == HeadKind::Break) return false;
        d.push(*h);
    } else {
        if (remaining_ == 0) return false;
        --remaining_;
    }
    ++taken_;
    return true;
}

// Bit i stands for fields[i], so the list may hold at most 32 names. The first gap in list order
// is reported: required 101 and seen 001 in binary name fields[2].
DecodeStatus require_fields(std::uint32_t seen, std::uint32_t required, std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::uint32_t bit = 1u << i;
        if ((required & bit) && !(seen & bit)) return base::Err{missing_field(fields[i])};
    }
    return base::ok;
}

}  // namespace ryn::wire::cbor
