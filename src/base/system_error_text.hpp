#pragma once
// The system's error texts as the user reads them: the common causes in Turkish, every other
// error in the system's own words. Logs keep the system's own text (std::error_code::message()).

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ryn::base {

// The Turkish text of a common cause (address in use, permission denied, no space left, file not
// found, connection refused, network unreachable and a few of their kin); none for the rest.
// Lower case at the start: it follows a colon in the sentences that carry it.
std::optional<std::string_view> common_error_text(int errno_value);

// What the user reads for a system error: the Turkish text of its cause when it is a common one,
// otherwise the system's own text.
std::string system_error_text(int errno_value);
std::string system_error_text(const std::error_code& error);

}  // namespace ryn::base
