#pragma once
// Reading digests and signatures as the manifest writes them, and the hexadecimal form of the
// signed text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::updater {

// Standard base64 (RFC 4648 alphabet, "=" padding required, canonical); nothing on any flaw.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// Trimmed; exactly 2n hexadecimal digits (either case), else base64 that decodes to exactly n bytes.
std::optional<std::vector<std::uint8_t>> decode_digest(std::string_view text, std::size_t n);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Equal length and equal bytes, every byte compared.
bool digests_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ryn::updater
