#pragma once
// The running version of the program (CMake cache variable RYN_APP_VERSION; the Debian package
// carries the same version).

namespace ryn::text {

extern const char* const kAppVersion;
inline constexpr const char* kProductName = "T-VANO";

}  // namespace ryn::text
