#pragma once
// Test support: the sentence a rendezvous failure shows, as a string to build expected texts from.

#include <string>

#include "wire/transport_error.hpp"

namespace ryn::testing {

inline std::string rv_sentence(wire::RvErrorKind kind) { return std::string(wire::rv_error_sentence(kind)); }

}  // namespace ryn::testing
