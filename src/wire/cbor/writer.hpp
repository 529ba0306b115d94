#pragma once
// Strict CBOR writer: appends items to a caller-owned byte buffer in the one form our peers
// expect: definite lengths, shortest integer heads, shortest exact floats. Nothing is built in
// between; heads and texts go straight into the buffer, so appending can never fail.
//
// The forms our own messages never use (tags, indefinite lengths, break, undefined, other simple
// values) are here too, for tests and for building hostile inputs on purpose.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ryn::wire::cbor {

enum class Major : std::uint8_t {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7,
};

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) noexcept : out_(&out) {}

    // An item head with `arg` in its shortest form (immediate, then 1, 2, 4 or 8 bytes).
    void head(Major major, std::uint64_t arg);

    void uint(std::uint64_t value) { head(Major::Unsigned, value); }
    // n >= 0 as major type 0; n < 0 as major type 1 with argument -1-n.
    void sint(std::int64_t value);
    // Shortest of half, single and double precision that gives back exactly the same 64 bits.
    void float64(double value);
    void boolean(bool value) { out_->push_back(value ? 0xF5 : 0xF4); }
    void null() { out_->push_back(0xF6); }
    void text(std::string_view utf8);
    void bytes(std::span<const std::uint8_t> data);
    void array(std::uint64_t count) { head(Major::Array, count); }
    void map(std::uint64_t count) { head(Major::Map, count); }

    // Forms our writers never produce.
    void undefined() { out_->push_back(0xF7); }
    void tag(std::uint64_t number) { head(Major::Tag, number); }
    void simple(std::uint8_t value);
    void indefinite(Major major) { out_->push_back(static_cast<std::uint8_t>(static_cast<unsigned>(major) << 5 | 31)); }
    void stop() { out_->push_back(0xFF); }  // the break that ends an indefinite item
    void float16_bits(std::uint16_t bits);
    void float32(float value);
    void float64_full(double value);  // always 9 bytes
    void raw(std::span<const std::uint8_t> data) { out_->insert(out_->end(), data.begin(), data.end()); }

    std::vector<std::uint8_t>& buffer() noexcept { return *out_; }

private:
    std::vector<std::uint8_t>* out_;
};

// IEEE 754 binary16 conversion with round-to-nearest-even (subnormals, infinities, NaN kept).
std::uint16_t double_to_half(double value) noexcept;
double half_to_double(std::uint16_t bits) noexcept;

}  // namespace ryn::wire::cbor
