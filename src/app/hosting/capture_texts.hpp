#pragma once
// What the user is told about each kind of capture failure, and the kind's code for the front end.

#include <string_view>

#include "media/source/errors.hpp"

namespace ryn::app::hosting {

std::string_view capture_failure_message(media::source::CaptureFailureKind kind);
std::string_view capture_failure_code(media::source::CaptureFailureKind kind);

}  // namespace ryn::app::hosting
