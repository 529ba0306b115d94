#pragma once
// A fresh self-signed Ed25519 identity for a benchmark's endpoint; the benchmark cannot run
// without one.

#include <cstdio>
#include <cstdlib>

#include "net/quic/self_signed.hpp"

namespace ryn::bench {

inline net::quic::SelfSigned must_identity(const char* cn) {
    auto id = net::quic::make_self_signed_ed25519(cn);
    if (!id) {
        std::fprintf(stderr, "certificate: %s\n", id.error().c_str());
        std::exit(1);
    }
    return std::move(id).value();
}

}  // namespace ryn::bench
