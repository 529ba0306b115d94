#pragma once
// A modal error box with a caption; on a machine without a display the text goes to standard
// error instead. Returns when the user closed the box.

#include <string>

namespace ryn::platform::desktop {

void show_error_box(const std::string& caption, const std::string& message);

}  // namespace ryn::platform::desktop
