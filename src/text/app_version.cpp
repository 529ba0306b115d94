/*
 * Holds the version text the build defines, or a default without one.
 */
#include "text/app_version.hpp"

#ifndef RYN_APP_VERSION
#define RYN_APP_VERSION "1.4.0"
#endif

namespace ryn::text {

const char* const kAppVersion = RYN_APP_VERSION;

}  // namespace ryn::text
