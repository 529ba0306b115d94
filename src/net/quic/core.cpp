// The clock and the random source every part of the QUIC layer takes its times and its
// connection IDs, tokens and secrets from.

#include "net/quic/core.hpp"

#include <gnutls/crypto.h>

#include <chrono>

namespace ryn::net::quic::detail {

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, out, len); }

}  // namespace ryn::net::quic::detail
