// The state of one stream: its send buffer and what a reset or a stop leaves of it.

#include "net/quic/stream_core.hpp"

#include <algorithm>

#include "net/quic/connection_core.hpp"
#include "net/quic/endpoint_core.hpp"

namespace ryn::net::quic::detail {

StreamCore::StreamCore(ConnCore* c, std::int64_t i, bool send, bool recv)
    : conn(c), id(i), has_send(send), has_recv(recv), tx_signal(c->ep->strand), rx_signal(c->ep->strand) {}

void StreamCore::release_tx() {
    std::uint64_t held = tx_end - tx_acked;
    conn->unacked_total -= std::min(conn->unacked_total, held);
    if (!ngtcp2_closed) {
        for (auto& chunk : tx_chunks) {
            conn->retained_total += chunk.size();
            tx_retired.push_back(std::move(chunk));
        }
    }
    tx_chunks.clear();
    tx_acked = tx_end;
    tx_base = tx_end;
    tx_written = tx_end;
}

void StreamCore::free_retired() {
    for (auto& chunk : tx_retired) conn->retained_total -= std::min<std::uint64_t>(conn->retained_total, chunk.size());
    tx_retired.clear();
}

}  // namespace ryn::net::quic::detail
