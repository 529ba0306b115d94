/*
 * Zeroes a range through libsodium, skipping empty ones, whose pointer may be null.
 */
#include "base/wipe.hpp"

#include <sodium.h>

namespace ryn::base {

void wipe(void* data, std::size_t size) noexcept {
    if (size != 0) sodium_memzero(data, size);
}

}  // namespace ryn::base
