// ngtcp2 callbacks. They run inside ngtcp2 calls with the endpoint mutex held: they record what
// happened and wake waiters, but never write packets or close anything.

#include <ngtcp2/ngtcp2_crypto.h>

#include "net/quic/callbacks.hpp"
#include "net/quic/connection_core.hpp"
#include "net/quic/endpoint_core.hpp"
#include "net/quic/stream_core.hpp"

#include <algorithm>

namespace ryn::net::quic::detail {
namespace {

ConnCore& core_of(void* user_data) { return *static_cast<ConnCore*>(user_data); }

std::shared_ptr<StreamCore> shared_stream(ConnCore& c, std::int64_t id) {
    auto it = c.streams.find(id);
    return it == c.streams.end() ? nullptr : it->second;
}

// A stream the peer opened has ended: the peer may open one more, keeping the number it may have
// open at once. Given once per stream, whichever end of it is seen first.
void return_stream_slot(ngtcp2_conn* conn, StreamCore& s) {
    if (s.slot_returned || ngtcp2_conn_is_local_stream(conn, s.id)) return;
    s.slot_returned = true;
    if (ngtcp2_is_bidi_stream(s.id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

// ngtcp2 0.12 never closes a unidirectional stream the peer opened (its close waits for an
// acknowledged finish of a sending half such a stream does not have), so the peer would get its
// place back only for bidirectional streams. Such a stream has ended once its last byte or its
// reset has arrived.
void on_peer_uni_stream_ended(ngtcp2_conn* conn, StreamCore& s) {
    if (!ngtcp2_is_bidi_stream(s.id)) return_stream_slot(conn, s);
}

int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
    auto& c = core_of(user_data);
    auto s = shared_stream(c, id);
    if (!s) return 0;
    if (s->rx_stopped) {
        c.extend_consumed(*s, len);
    } else if (len > 0) {
        // Packets append to a block of their own size class: one allocation per block rather
        // than per packet. Appending never moves bytes the reader has not taken (it reads by
        // index into the front block), and a block is never grown past what it reserved.
        if (s->rx_chunks.empty() || s->rx_chunks.back().capacity() - s->rx_chunks.back().size() < len) {
            s->rx_chunks.emplace_back();
            s->rx_chunks.back().reserve(std::max(len, kRxBlock));
        }
        auto& block = s->rx_chunks.back();
        block.insert(block.end(), data, data + len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        s->rx_fin = true;
        on_peer_uni_stream_ended(conn, *s);
    }
    c.notify_stream(s);
    return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                void* user_data, void*) {
    auto& c = core_of(user_data);
    auto s = shared_stream(c, id);
    if (!s || s->tx_reset || s->tx_stopped) return 0;
    std::uint64_t end = offset + len;
    if (end <= s->tx_acked) return 0;
    std::uint64_t newly = end - s->tx_acked;
    s->tx_acked = end;
    c.unacked_total -= std::min(c.unacked_total, newly);
    while (!s->tx_chunks.empty() && s->tx_base + s->tx_chunks.front().size() <= s->tx_acked) {
        s->tx_base += s->tx_chunks.front().size();
        c.send_buffers.give_back(std::move(s->tx_chunks.front()));
        s->tx_chunks.pop_front();
    }
    c.notify(&ConnCore::send_space_sig);
    c.notify_stream(s);
    return 0;
}

int on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
    auto& c = core_of(user_data);
    if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
    bool bidi = ngtcp2_is_bidi_stream(id) != 0;
    auto s = c.add_stream(id, bidi, true);
    (bidi ? c.incoming_bi : c.incoming_uni).push_back(s);
    c.notify(&ConnCore::accept_sig);
    return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*) {
    auto& c = core_of(user_data);
    auto s = shared_stream(c, id);
    if (!s) return 0;
    s->ngtcp2_closed = true;
    c.lost_in_closed_streams += ngtcp2_conn_get_stream_loss_count(conn, id);
    bool delivered = s->fin_sent && s->tx_acked >= s->tx_end;
    if (s->has_send && !s->tx_reset && !delivered && !s->tx_stopped) {
        // Our sending half ended without our finish or reset being done: the peer stopped it.
        s->tx_stopped = true;
        s->release_tx();
        c.notify(&ConnCore::send_space_sig);
    }
    if (s->tx_stopped && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->stop_code = code;
    return_stream_slot(conn, *s);
    if (!s->tx_retired.empty()) {
        s->free_retired();  // ngtcp2 holds nothing of the stream's data past its close
        c.notify(&ConnCore::send_space_sig);
    }
    c.notify_stream(s);
    c.streams.erase(id);
    return 0;
}

int on_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
    auto& c = core_of(user_data);
    auto s = shared_stream(c, id);
    if (!s) return 0;
    s->rx_reset = code;
    on_peer_uni_stream_ended(conn, *s);
    c.notify_stream(s);
    return 0;
}

int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    core_of(user_data).notify(&ConnCore::open_sig);
    return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = core_of(user_data);
    c.handshake_completed = true;
    if (c.server) {
        c.state = ConnState::established;
        c.notify(&ConnCore::established_sig);
        c.notify(&ConnCore::open_sig);
    }
    return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto& c = core_of(user_data);
    if (!c.server && c.state == ConnState::handshaking) {
        c.state = ConnState::established;
        c.notify(&ConnCore::established_sig);
        c.notify(&ConnCore::open_sig);
    }
    return 0;
}

int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    core_of(user_data).got_stateless_reset = true;
    return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
    auto& c = core_of(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(), c.ep->reset_secret.size(), cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    c.ep->register_cid(*cid, c.shared_from_this());
    return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = core_of(user_data);
    auto k = cid_key(*cid);
    c.ep->unregister_cid(k);
    std::erase(c.cids, k);
    return 0;
}

}  // namespace

void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
    cb = {};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data_offset;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_max_streams;
    cb.extend_max_local_streams_uni = on_extend_max_streams;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.recv_stateless_reset = on_recv_stateless_reset;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_get_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
}

}  // namespace ryn::net::quic::detail
