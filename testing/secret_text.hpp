#pragma once
// Test support: access codes written as text in tests, held the way the program holds them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret_bytes.hpp"

namespace ryn::testing {

inline base::SecretBytes secret_text(std::string_view text) {
    return base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::optional<base::SecretBytes> maybe_secret(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return secret_text(*text);
}

inline std::string_view secret_view(const base::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace ryn::testing
