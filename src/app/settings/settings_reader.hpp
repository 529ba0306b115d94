#pragma once
// The strict reader of "ayarlar.json": one JSON object (no byte-order mark, only whitespace around
// it), each key at most once per object, integers without fraction or exponent and within range,
// unknown keys skipped with their value. Any violation makes the whole file unreadable; the error
// text names the line and column where the reader stopped.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/settings/settings.hpp"
#include "base/result.hpp"

namespace ryn::app::settings {

base::Result<SettingsFile, std::string> parse_settings_json(std::string_view bytes);
// A `PinHash` object alone (the "pin_hash" member, and the opened "pin_protected" bytes).
base::Result<PinHash, std::string> parse_pin_hash_json(std::string_view bytes);

}  // namespace ryn::app::settings
