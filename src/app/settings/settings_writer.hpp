#pragma once
// The text of "ayarlar.json": all 18 keys in their fixed order, two-space indentation, empty
// lists as "[]", absent values as null, no line break after the closing brace. The access-code
// hash is stored only in its protected form ("pin_protected").

#include <string>

#include "app/settings/settings.hpp"
#include "base/result.hpp"
#include "platform/protect/protect.hpp"

namespace ryn::app::settings {

base::Result<std::string, std::string> write_settings_json(const Settings& settings, platform::protect::DataProtector& protector);

}  // namespace ryn::app::settings
