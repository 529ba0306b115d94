#pragma once
// Strict CBOR reader for our wire records. One Decoder reads one payload that is already whole in
// memory, front to back, with one head of look-ahead. Every rule here is iterative or bounded by
// the nesting budget, so no input can drive the reader into deep recursion.
//
// Texts of the errors are fixed: peers and logs see them, and tests compare them byte for byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ryn::wire::cbor {

// ---------------------------------------------------------------------------------------------
// Errors

class DecodeError {
public:
    enum class Category : std::uint8_t { EndOfInput, Malformed, Semantic, Nesting };

    static DecodeError end_of_input() { return DecodeError(Category::EndOfInput, std::nullopt, {}); }
    static DecodeError malformed(std::size_t offset) { return DecodeError(Category::Malformed, offset, {}); }
    static DecodeError semantic(std::string message, std::optional<std::size_t> offset = std::nullopt) {
        return DecodeError(Category::Semantic, offset, std::move(message));
    }
    static DecodeError nesting() { return DecodeError(Category::Nesting, std::nullopt, {}); }

    Category category() const noexcept { return category_; }
    std::optional<std::size_t> offset() const noexcept { return offset_; }
    const std::string& message() const noexcept { return message_; }

    // The error's text in its fixed form:
    //   Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })
    //   Syntax(<offset>)
    //   Semantic(None, "<escaped message>")  or  Semantic(Some(<offset>), "...")
    //   RecursionLimitExceeded
    std::string text() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;

private:
    DecodeError(Category c, std::optional<std::size_t> o, std::string m)
        : category_(c), offset_(o), message_(std::move(m)) {}
    Category category_;
    std::optional<std::size_t> offset_;
    std::string message_;
};

template <class T>
using Decoded = base::Result<T, DecodeError>;
using DecodeStatus = base::Status<DecodeError>;

// "invalid type: {unexpected}, expected {expected}"
DecodeError invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: integer `{value}`, expected {expected}"
DecodeError invalid_integer_value(std::uint64_t value, std::string_view expected);
DecodeError invalid_integer_value_signed(std::int64_t value, std::string_view expected);
// "invalid length {n}, expected {expected}"
DecodeError invalid_length(std::size_t n, std::string_view expected);
// "unknown variant `{name}`, expected one of `A`, `B`, ..."
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);

// Text as a quoted debug string: backslash before quote and backslash; \t \r \n \0; other
// characters that cannot be printed as \u{hex}. Invalid UTF-8 is shown as U+FFFD.
void append_quoted(std::string& out, std::string_view text);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
// Floats as an error text shows them: shortest round-trip digits, positional, always with a
// decimal point ("2.0", "0.1", "NaN", "inf").
std::string float_with_point(double value);

// ---------------------------------------------------------------------------------------------
// Heads

enum class HeadKind : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float, Break };

struct Head {
    HeadKind kind = HeadKind::Simple;
    bool indefinite = false;   // Bytes, Text, Array, Map of indefinite length
    std::uint64_t arg = 0;     // integer argument, length, count, tag number or simple value
    double number = 0.0;       // Float: the value widened to double
    std::size_t offset = 0;    // offset of the initial byte in the payload

    bool is_null() const noexcept { return kind == HeadKind::Simple && arg == 22; }
    bool is_undefined() const noexcept { return kind == HeadKind::Simple && arg == 23; }
    bool is_bool() const noexcept { return kind == HeadKind::Simple && (arg == 20 || arg == 21); }
};

// How a refused item is named in "invalid type" texts: "integer `5`", "floating point `2.0`",
// "boolean `true`", "null", "undefined", "simple", "tag", "break", "bytes", "string",
// "sequence", "map".
std::string describe(const Head& head);

// Where the readers of two message families differ in wording or strictness.
struct Dialect {
    // Expected text of a text field given something else ("string", or "a string").
    std::string_view string_expected = "string";
    // Whether a chunk of an indefinite text may itself be an indefinite text (joined the same
    // way, read by a loop). When false such a chunk is malformed.
    bool nested_text_chunks = true;
};

// ---------------------------------------------------------------------------------------------
// Decoder state

class Decoder {
public:
    static constexpr std::size_t kScratchSize = 4096;  // longest name or key that can be matched
    static constexpr unsigned kNestingBudget = 256;

    explicit Decoder(std::span<const std::uint8_t> input, Dialect dialect = {}) noexcept
        : input_(input), dialect_(dialect) {}

    // The next head: the one put back, else a new one read from the input.
    Decoded<Head> pull();
    // Puts one head back; the next pull returns it. Only one head can wait at a time.
    void push(const Head& head) noexcept;
    // pull(), passing over any number of tags in front of the item.
    Decoded<Head> pull_past_tags();

    // Nesting budget: enter() takes one level (or fails with the nesting error), leave() gives
    // it back.
    DecodeStatus enter() noexcept;
    void leave() noexcept { ++budget_; }
    unsigned budget() const noexcept { return budget_; }

    // The next n raw bytes (the content of a definite string whose head was pulled).
    Decoded<std::span<const std::uint8_t>> take(std::uint64_t n);

    // Bytes of input in all, read or not.
    std::size_t input_size() const noexcept { return input_.size(); }
    // Offset of the next unread byte (of the waiting head when one was put back).
    std::size_t position() const noexcept { return pending_ ? pending_head_.offset : pos_; }
    const Dialect& dialect() const noexcept { return dialect_; }

private:
    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
    unsigned budget_ = kNestingBudget;
    bool pending_ = false;
    Head pending_head_{};
    Dialect dialect_;
};

// ---------------------------------------------------------------------------------------------
// Rules shared by every record reader

// A variant name or record key: a text or byte string of definite length of at most 4096 bytes,
// after tags. A view into the payload; a text name is checked to be UTF-8.
struct Name {
    std::span<const std::uint8_t> bytes;
    bool is_text = true;
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};
Decoded<Name> read_name(Decoder& d);

// The envelope of an externally tagged variant: a text (the name alone; the payload, if any,
// follows it) or a map of exactly one pair (name, payload). Takes one nesting level, which the
// caller gives back when the message is complete. Returns the name.
Decoded<Name> read_variant_selector(Decoder& d);

// Index of `name` in `names`, or the unknown-variant error listing them all.
Decoded<std::size_t> match_variant(const Name& name, std::span<const std::string_view> names);

// Unsigned integer field of at most `max` (width text "u8", "u16", "u32"; empty for u64).
Decoded<std::uint64_t> read_unsigned(Decoder& d, std::uint64_t max, std::string_view width);
// Signed integer field within [min, max] (width text "i32"; for i64 the range check is the
// 64-bit one, "integer too large").
Decoded<std::int64_t> read_signed(Decoder& d, std::int64_t min, std::int64_t max, std::string_view width);
// Float field: half, single or double precision only, widened to double.
Decoded<double> read_float(Decoder& d);
// Boolean field: false or true only; anything else "expected bool" at the item's offset.
Decoded<bool> read_bool(Decoder& d);
// Text field: definite or indefinite text (chunks joined by a loop), appended to `out`.
DecodeStatus read_text(Decoder& d, std::string& out);
// Text field handed over chunk by chunk (each checked to be UTF-8), for a caller that keeps the
// text in a buffer of its own.
DecodeStatus read_text_chunks(Decoder& d, const std::function<DecodeStatus(std::span<const std::uint8_t>)>& sink);
// Optional field: consumes a null or undefined head that stands directly (no tag) and returns
// true; otherwise puts the head back and returns false for the inner rule to read.
Decoded<bool> read_absent(Decoder& d);
// The content of a byte or text string whose head was pulled: definite, or chunked (chunks
// joined by a loop). Text is checked to be UTF-8 chunk by chunk.
Decoded<std::vector<std::uint8_t>> read_string_content(Decoder& d, const Head& head);
// Passes over one well-formed item of any kind (unknown keys). Iterative; containers and walked
// tags take nesting levels while open.
DecodeStatus skip_value(Decoder& d);

// A struct-variant payload: a map (by name) or array (by position). Returns its head with one
// nesting level taken; any other item is refused with `expecting` and the value-form description.
Decoded<Head> open_struct_payload(Decoder& d, std::string_view expecting);

// Walks the elements of an array or the pairs of a map whose head was pulled: next() returns
// true while another element (pair) follows, false at the end (count used up, or the break
// consumed for an indefinite container).
class Items {
public:
    explicit Items(const Head& container) noexcept
        : indefinite_(container.indefinite), remaining_(container.arg) {}
    Decoded<bool> next(Decoder& d);
    std::size_t taken() const noexcept { return taken_; }

private:
    bool indefinite_;
    std::uint64_t remaining_;
    std::size_t taken_ = 0;
};

// Reads the pairs of a map (head pulled, level taken by the caller) by the record rule: each key
// naming one of `fields` (at most 32) is handed to `read_field(index)` the first time, refused as
// a duplicate the second time; values of unknown keys are skipped. Returns the bit set of fields
// seen, for require_fields().
template <class ReadField>
Decoded<std::uint32_t> read_record_fields(Decoder& d, const Head& map, std::span<const std::string_view> fields,
                                          ReadField&& read_field) {
    std::uint32_t seen = 0;
    Items pairs(map);
    for (;;) {
        auto more = pairs.next(d);
        if (!more) return base::Err{std::move(more).error()};
        if (!*more) return seen;
        auto key = read_name(d);
        if (!key) return base::Err{std::move(key).error()};
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == key->view()) {
                index = i;
                break;
            }
        }
        if (index == fields.size()) {
            if (auto s = skip_value(d); !s) return base::Err{std::move(s).error()};
            continue;
        }
        if (seen & (1u << index)) return base::Err{duplicate_field(fields[index])};
        seen |= 1u << index;
        if (auto s = read_field(index); !s) return base::Err{std::move(s).error()};
    }
}

// The first field of `required` (bit set, declaration order) missing from `seen`.
DecodeStatus require_fields(std::uint32_t seen, std::uint32_t required, std::span<const std::string_view> fields);

}  // namespace ryn::wire::cbor
