#pragma once
// A small DER writer (the subset X.509 needs) and a reader of tag-length-value items. The device
// certificate is written with it so that its bytes are fixed by the key alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ryn::identity {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUtf8String = 0x0C;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

// One element: tag, definite shortest-form length, content.
Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content);
Bytes sequence(std::initializer_list<std::span<const std::uint8_t>> parts);
Bytes set(std::initializer_list<std::span<const std::uint8_t>> parts);
// A non-negative INTEGER from big-endian magnitude bytes, in its shortest form.
Bytes unsigned_integer(std::span<const std::uint8_t> magnitude);
Bytes small_integer(std::uint8_t value);
// An OBJECT IDENTIFIER from its dotted text (e.g. "1.3.101.112").
Bytes oid(std::string_view dotted);
// A BIT STRING with no unused bits.
Bytes bit_string(std::span<const std::uint8_t> bits);
Bytes text(std::uint8_t tag, std::string_view value);

// One parsed element within a buffer.
struct Item {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;  // the value bytes
    std::span<const std::uint8_t> whole;    // tag, length and value
};

// Reads one element at the front of `in` (single-byte tags, definite lengths); advances `in`.
std::optional<Item> read(std::span<const std::uint8_t>& in);

}  // namespace ryn::identity
