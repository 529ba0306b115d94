/*
 * Computes hash values for addresses, starting from a random seed drawn once per process and
 * shared with the fingerprint hash.
 */
#include "host/admission/net_address.hpp"

#include <random>

namespace ryn::host::admission {

std::size_t FingerprintHash::seed() {
    static const std::size_t s = [] {
        std::random_device rd;
        return (static_cast<std::size_t>(rd()) << 32) ^ rd() ^ 14695981039346656037ull;
    }();
    return s;
}

std::size_t IpAddressHash::operator()(const IpAddress& a) const noexcept {
    std::size_t h = FingerprintHash::seed();
    auto mix = [&h](const auto& bytes) {
        for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
    };
    if (a.is_v4()) {
        mix(a.to_v4().to_bytes());
    } else {
        // Starts IPv6 from another state, so the family counts as well as the bytes.
        h ^= 0x9e3779b97f4a7c15ull;
        mix(a.to_v6().to_bytes());
    }
    return h;
}

}  // namespace ryn::host::admission
