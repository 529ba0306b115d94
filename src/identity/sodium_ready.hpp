#pragma once
// libsodium is made ready once per process before a key or a code is derived; false when it
// cannot be (its calls must not be made then).

#include <sodium.h>

namespace ryn::identity {

inline bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace ryn::identity
