#pragma once
// The settings page's form as it arrives with the settings command: every key optional (missing
// or null leaves the setting as it is), unknown keys skipped, a value of the wrong type refused,
// integers only when they fit a signed 64-bit number (ranges are checked by the validation, not
// here). A device rule is an object {fingerprint_hex, label} or the pair [fingerprint_hex, label].
// It reads the payload the command's arguments were read into (they refused a key given twice).

#include <string>

#include <nlohmann/json.hpp>

#include "app/settings/settings_validation.hpp"
#include "base/result.hpp"

namespace ryn::app::settings {

base::Result<SettingsInput, std::string> read_settings_input(const nlohmann::json& payload);

}  // namespace ryn::app::settings
