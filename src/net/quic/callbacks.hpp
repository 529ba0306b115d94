#pragma once
// The ngtcp2 callbacks of a connection (callbacks.cpp). Internal to the QUIC layer (core.hpp).

#include <ngtcp2/ngtcp2.h>

namespace ryn::net::quic::detail {

void fill_callbacks(ngtcp2_callbacks& cb, bool server);

}  // namespace ryn::net::quic::detail
