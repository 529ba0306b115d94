#pragma once
// The running version of the program.

namespace ryn::app {

inline constexpr const char* kAppVersion = "1.4.0";
inline constexpr const char* kProductName = "T-VANO";

}  // namespace ryn::app
