#pragma once
// Wake-ups of coroutines waiting on the endpoint's strand. Internal to the QUIC layer (core.hpp).

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>

#include "net/quic/core.hpp"

namespace ryn::net::quic::detail {

// Wakes every coroutine waiting on it. Strand only.
class Signal {
public:
    explicit Signal(const Strand& strand);
    asio::awaitable<void> wait();
    void notify();

private:
    asio::steady_timer timer_;
    // Waits in progress. A wake-up with nobody waiting is skipped: cancelling the timer would take
    // the reactor's lock for nothing, and a busy stream is woken once per packet.
    std::size_t waiting_ = 0;
};

}  // namespace ryn::net::quic::detail
