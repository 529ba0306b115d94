#pragma once
// Test support: a device identity made from one repeated seed byte, so a test can name a device
// by a number and get the same keys each run.

#include <array>
#include <cstdint>

#include "identity/device_identity.hpp"

namespace ryn::testing {

inline identity::DeviceIdentity make_identity(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    return identity::DeviceIdentity::from_seed(seed);
}

}  // namespace ryn::testing
