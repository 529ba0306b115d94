#pragma once
// The program's one way to overwrite memory that held a secret (the wiping buffer SecretBytes
// uses it too): zeros that the compiler cannot leave out, since a plain store into memory about to
// be freed counts as dead and may vanish.

#include <cstddef>
#include <type_traits>

namespace ryn::base {

void wipe(void* data, std::size_t size) noexcept;

// Overwrites a byte string's or byte vector's whole allocation, not only its current length,
// then empties it.
template <class Bytes>
void wipe(Bytes& bytes) noexcept {
    static_assert(std::is_trivially_copyable_v<typename Bytes::value_type> && sizeof(typename Bytes::value_type) == 1);
    bytes.resize(bytes.capacity());  // within the capacity: no allocation
    wipe(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace ryn::base
