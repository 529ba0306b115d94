#pragma once
// Test support: the UBSAN_OPTIONS for a child program that opens the desktop libraries: the
// inherited options with those libraries' false reports (a suppressions file) left out.

#include <cstdlib>
#include <string>

namespace ryn::testing {

inline std::string ubsan_options_with(const std::string& suppressions) {
    const char* inherited = std::getenv("UBSAN_OPTIONS");
    return (inherited && *inherited ? std::string(inherited) + ":" : std::string()) + "suppressions=" + suppressions;
}

}  // namespace ryn::testing
