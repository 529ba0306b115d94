#pragma once
// The settings page's form as it arrives with the settings command: every key optional (missing
// or null leaves the setting as it is), unknown keys skipped, a key given twice or a value of the
// wrong type refused, integers only when they fit a signed 64-bit number (ranges are checked by
// the validation, not here). A device rule is an object {fingerprint_hex, label} or the pair
// [fingerprint_hex, label].

#include <string>
#include <string_view>

#include "app/settings/settings_validation.hpp"
#include "base/result.hpp"

namespace ryn::app::settings {

base::Result<SettingsInput, std::string> parse_settings_input_json(std::string_view text);

}  // namespace ryn::app::settings
