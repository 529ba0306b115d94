#pragma once
// An optional text as the updater's JSON writes it: the text, or null.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace ryn::updater {

inline nlohmann::ordered_json text_or_null(const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

}  // namespace ryn::updater
