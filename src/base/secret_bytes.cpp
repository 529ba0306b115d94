/*
 * Holds bytes in a vector and wipes them before they are dropped or replaced. The wipe covers
 * size(), not capacity(), so it must come before any step that shrinks or empties the vector.
 */
#include "base/secret_bytes.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/wipe.hpp"

namespace ryn::base {

namespace {
void wipe_contents(std::vector<std::uint8_t>& bytes) noexcept { wipe(bytes.data(), bytes.size()); }
}  // namespace

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}
SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // Never let the vector reallocate over old secret contents without wiping them first.
        wipe_contents(bytes_);
        // Emptying first also settles what a failed allocation leaves: if the copy below throws,
        // this object is empty and the old secret is already wiped.
        bytes_.clear();
        bytes_.shrink_to_fit();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The move assignment lets go of this object's old buffer, so its contents must be wiped
        // beforehand.
        wipe_contents(bytes_);
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe_contents(bytes_); }

void SecretBytes::assign_zeros(std::size_t size) {
    wipe_contents(bytes_);
    // With a capacity of 64, a request for 32 reuses the buffer; one for 100 gets a new one.
    if (size <= bytes_.capacity()) {
        bytes_.assign(size, 0);
    } else {
        std::vector<std::uint8_t> fresh(size, 0);
        bytes_.swap(fresh);  // the old buffer was wiped above
    }
}

void SecretBytes::clear() noexcept {
    wipe_contents(bytes_);
    bytes_.clear();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    // sodium_memcmp takes the same time wherever the bytes differ; only a difference in length
    // returns early. Two empty buffers are equal without a call.
    return a.size() == b.size() &&
           (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace ryn::base
