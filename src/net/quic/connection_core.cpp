// The state of one connection: reading its packets, writing them with strict stream priorities
// and segmentation offload, its timers and its closes.

#include "net/quic/connection_core.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "net/quic/endpoint_core.hpp"

namespace ryn::net::quic::detail {

namespace {
std::chrono::steady_clock::time_point to_time_point(std::uint64_t ns) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}
}  // namespace

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool srv)
    : ep(std::move(e)),
      server(srv),
      timer(ep->strand),
      established_sig(ep->strand),
      closed_sig(ep->strand),
      accept_sig(ep->strand),
      open_sig(ep->strand),
      send_space_sig(ep->strand) {
    ep->state_created();
}

ConnCore::~ConnCore() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
    streams.clear();
    ep->state_freed();
}

udp::endpoint ConnCore::remote_endpoint() const {
    if (conn != nullptr) {
        const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
        if (p->remote.addrlen > 0) return to_endpoint(p->remote.addr, p->remote.addrlen);
    }
    return to_endpoint(reinterpret_cast<const sockaddr*>(&remote_sa), remote_len);
}

void ConnCore::sync_address() {
    if (!indexed_address || conn == nullptr) return;
    const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
    if (p->remote.addrlen == 0) return;
    auto now = address_key(p->remote.addr, p->remote.addrlen);
    if (now != *indexed_address) ep->index_address(*this, now);
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool has_send, bool has_recv) {
    auto s = std::make_shared<StreamCore>(this, id, has_send, has_recv);
    streams[id] = s;
    ngtcp2_conn_set_stream_user_data(conn, id, s.get());
    return s;
}

StreamCore* ConnCore::find_stream(std::int64_t id, void* user_data) {
    if (user_data != nullptr) return static_cast<StreamCore*>(user_data);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
}

void ConnCore::extend_consumed(StreamCore& s, std::uint64_t n) {
    if (n == 0 || !is_open()) return;
    if (!s.ngtcp2_closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    schedule_flush();
}

void ConnCore::schedule_flush() {
    if (flush_scheduled || !is_open()) return;
    flush_scheduled = true;
    ++ep->flushes_asked;
    asio::post(ep->strand, [self = shared_from_this()] {
        std::lock_guard lk(self->ep->mu);
        self->flush_scheduled = false;
        self->flush();
    });
}

void ConnCore::wake_all() {
    auto run = [self = shared_from_this()] {
        self->established_sig.notify();
        self->closed_sig.notify();
        self->accept_sig.notify();
        self->open_sig.notify();
        self->send_space_sig.notify();
        std::vector<std::shared_ptr<StreamCore>> all;
        {
            std::lock_guard lk(self->ep->mu);
            for (auto& [id, s] : self->streams) all.push_back(s);
            for (auto& s : self->incoming_bi) all.push_back(s);
            for (auto& s : self->incoming_uni) all.push_back(s);
        }
        for (auto& s : all) {
            s->rx_signal.notify();
            s->tx_signal.notify();
        }
    };
    asio::post(ep->strand, std::move(run));
}

void ConnCore::notify(Signal ConnCore::*sig) {
    if (ep->strand.running_in_this_thread())
        (this->*sig).notify();
    else
        asio::post(ep->strand, [self = shared_from_this(), sig] { ((*self).*sig).notify(); });
}

void ConnCore::notify_stream(const std::shared_ptr<StreamCore>& s) {
    if (ep->strand.running_in_this_thread()) {
        s->rx_signal.notify();
        s->tx_signal.notify();
        return;
    }
    asio::post(ep->strand, [s, keep = shared_from_this()] {
        s->rx_signal.notify();
        s->tx_signal.notify();
    });
}

void ConnCore::update_congestion() {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.congestion_recovery_start_ts != last_recovery_ts) {
        if (st.congestion_recovery_start_ts != UINT64_MAX) ++congestion_events;
        last_recovery_ts = st.congestion_recovery_start_ts;
    }
}

void ConnCore::on_read(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t fromlen,
                       std::uint64_t ts) {
    if (state == ConnState::closing) {
        // Answer what is still arriving with our close, a few times.
        if (!close_packet.empty() && close_resends < 8) {
            ++close_resends;
            ep->send(to_endpoint(from, fromlen), close_packet.data(), close_packet.size(), 0);
        }
        return;
    }
    if (!is_open()) return;
    ++packets_received;
    bytes_received += len;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa);
    path.local.addrlen = local_len;
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from));
    path.remote.addrlen = fromlen;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
    if (rv == 0) {
        update_congestion();
        sync_address();
        if (!in_touched) {
            in_touched = true;
            ep->touched.push_back(shared_from_this());
        }
        return;
    }
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            if (got_stateless_reset) {
                enter_draining({CloseKind::stateless_reset, 0, {}});
                return;
            }
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn, &ccerr);
            CloseReason r;
            r.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseKind::application
                                                                                         : CloseKind::transport;
            r.code = ccerr.error_code;
            if (ccerr.reason != nullptr) r.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
            enter_draining(std::move(r));
            return;
        }
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            finish({CloseKind::version_mismatch, 0, {}});
            return;
        case NGTCP2_ERR_DROP_CONN:
            finish({CloseKind::local_error, 0, "connection dropped"});
            return;
        case NGTCP2_ERR_RETRY: {
            // ngtcp2 will not buffer more of this client's data before its address is validated:
            // answer with a Retry (once per attempt) and forget the connection without a word;
            // the client comes back with the token as a new attempt.
            ngtcp2_pkt_hd hd;
            if (server && !address_validated && ngtcp2_pkt_decode_hd_long(&hd, data, len) >= 0)
                (void)ep->send_retry(hd, to_endpoint(from, fromlen), from, fromlen);
            finish({CloseKind::local_error, 0, "client address not validated"});
            return;
        }
        case NGTCP2_ERR_CRYPTO: {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
            if (alert == 0) alert = 80;  // internal_error
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
            close_error(ccerr);
            return;
        }
        default:
            close_liberr(rv);
            return;
    }
}

void ConnCore::flush(std::size_t max_bursts, int min_priority) {
    if (!is_open() || conn == nullptr) return;
    if (ep->write_wait) {
        // The socket is full: flush once it drains.
        ep->waiting_flush.push_back(weak_from_this());
        return;
    }
    std::uint64_t ts = now_ns();
    std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    std::size_t max_pkts = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / max_size);
    max_pkts = std::min({max_pkts, kMaxGsoSegments, std::max<std::size_t>(1, kGsoBytes / max_size)});
    if (!ep->gso) max_pkts = 1;
    if (ep->txbuf.size() < max_pkts * max_size) ep->txbuf.resize(max_pkts * max_size);

    // Streams with data to send, highest priority first, least recently served first.
    std::vector<std::shared_ptr<StreamCore>> order;
    for (auto& [id, s] : streams)
        if (s->has_send && s->priority >= min_priority && s->tx_pending()) order.push_back(s);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a->priority != b->priority ? a->priority > b->priority : a->served_seq < b->served_seq;
    });
    std::vector<bool> skip(order.size(), false);

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t* buf = ep->txbuf.data();
    std::size_t pos = 0, pktcnt = 0, seg = 0, bursts = 0;
    udp::endpoint dest;
    auto send_batch = [&]() -> bool {
        if (pktcnt == 0) return true;
        bool sent = ep->send(dest, buf, pos, pktcnt > 1 ? seg : 0);
        packets_sent += pktcnt;
        bytes_sent += pos;
        pos = 0;
        pktcnt = 0;
        return sent;
    };

    for (;;) {
        StreamCore* s = nullptr;
        std::size_t si = 0;
        for (; si < order.size(); ++si)
            if (!skip[si] && order[si]->tx_pending()) {
                s = order[si].get();
                break;
            }
        ngtcp2_vec vec[16];
        std::size_t nvec = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::int64_t sid = -1;
        if (s != nullptr) {
            sid = s->id;
            std::uint64_t off = s->tx_base;
            std::uint64_t want = s->tx_written;
            for (auto& ch : s->tx_chunks) {
                std::uint64_t end = off + ch.size();
                if (end > want) {
                    std::size_t start = static_cast<std::size_t>(want > off ? want - off : 0);
                    vec[nvec].base = ch.data() + start;
                    vec[nvec].len = ch.size() - start;
                    if (++nvec == 16) break;
                }
                off = end;
            }
            std::uint64_t covered = 0;
            for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
            if (s->fin_requested && s->tx_written + covered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + pos, max_size, &ndatalen, flags, sid,
                                                        vec, nvec, ts);
        if (nwrite < 0) {
            switch (nwrite) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    skip[si] = true;
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                    // The peer asked us to stop (ngtcp2 has reset the stream for us).
                    s->tx_stopped = true;
                    s->release_tx();
                    skip[si] = true;
                    wake_all();
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    s->tx_written += static_cast<std::uint64_t>(ndatalen);
                    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_written == s->tx_end) s->fin_sent = true;
                    s->served_seq = ++serve_seq;
                    continue;
                default:
                    send_batch();
                    close_liberr(static_cast<int>(nwrite));
                    return;
            }
        }
        if (s != nullptr && ndatalen >= 0) {
            s->tx_written += static_cast<std::uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_written == s->tx_end) s->fin_sent = true;
            s->served_seq = ++serve_seq;
        }
        if (nwrite == 0) {
            send_batch();
            break;
        }
        std::size_t size = static_cast<std::size_t>(nwrite);
        udp::endpoint to = to_endpoint(ps.path.remote.addr, ps.path.remote.addrlen);
        if (pktcnt > 0 && (to != dest || size > seg)) {
            // Segmentation needs equal sizes (the last may be shorter) and one destination: send
            // what came before, then start a new batch with this packet.
            std::size_t at = pos;
            bool sent = send_batch();
            std::memmove(buf, buf + at, size);
            if (!sent) break;
        }
        if (pktcnt == 0) {
            dest = to;
            seg = size;
        }
        pos += size;
        ++pktcnt;
        if (pktcnt >= max_pkts || size < seg) {
            bool full = pktcnt >= max_pkts;
            if (!send_batch()) break;
            if (full) {
                // Let pacing decide when the next burst goes. Sending a burst takes about as
                // long as a fast path paces it, so the next one is often due already: it goes
                // at once instead of through a timer, up to a few bursts per call so that
                // acknowledgements waiting on the socket are not starved.
                ngtcp2_conn_update_pkt_tx_time(conn, ts);
                update_congestion();
                std::uint64_t now = now_ns();
                if (ngtcp2_conn_get_expiry(conn) <= now) {
                    if (++bursts < max_bursts) {
                        ts = now;
                        continue;
                    }
                    schedule_flush();
                    return;
                }
                arm_timer();
                return;
            }
        }
    }
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    update_congestion();
    arm_timer();
}

void ConnCore::arm_timer() {
    std::uint64_t at = UINT64_MAX;
    if (state == ConnState::closing || state == ConnState::draining)
        at = close_deadline;
    else if (is_open())
        at = ngtcp2_conn_get_expiry(conn);
    if (at == UINT64_MAX) return;
    if (is_open() && ep->strand.running_in_this_thread() && at <= now_ns() + kSoonNs) {
        // Due now or within a pacing gap: come back through the strand's queue rather than the
        // reactor's timer, whose every re-arm is a system call and whose every expiry a
        // sleep and a wake-up, for a wait shorter than either.
        if (!soon_scheduled) {
            soon_scheduled = true;
            asio::post(ep->strand, [self = shared_from_this()] {
                std::lock_guard lk(self->ep->mu);
                self->soon_scheduled = false;
                self->on_due();
            });
        }
        return;
    }
    if (at >= timer_at) return;  // the armed timer fires earlier and re-checks
    timer_at = at;
    std::uint64_t gen = ++timer_gen;
    auto run = [self = shared_from_this(), at, gen] {
        self->timer.expires_at(to_time_point(at));
        self->timer.async_wait([self, gen](std::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            std::lock_guard lk(self->ep->mu);
            self->on_timer(gen);
        });
    };
    if (ep->strand.running_in_this_thread())
        run();
    else
        asio::post(ep->strand, std::move(run));
}

void ConnCore::on_timer(std::uint64_t gen) {
    if (gen != timer_gen) return;
    timer_at = UINT64_MAX;
    std::uint64_t ts = now_ns();
    if (state == ConnState::closing || state == ConnState::draining) {
        if (ts >= close_deadline) {
            finish(*reason);
            return;
        }
        arm_timer();
        return;
    }
    on_due();
}

void ConnCore::on_due() {
    if (!is_open()) return;
    std::uint64_t ts = now_ns();
    if (ngtcp2_conn_get_expiry(conn) <= ts) {
        int rv = ngtcp2_conn_handle_expiry(conn, ts);
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            finish({CloseKind::idle_timeout, 0, {}});
            return;
        }
        if (rv != 0) {
            close_liberr(rv);
            return;
        }
        sync_address();  // a new path that failed validation gives way to the old one
    }
    flush();
}

void ConnCore::close_app(std::uint64_t code, std::string_view text) {
    if (!is_open()) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    close_error(ccerr);
    reason = CloseReason{CloseKind::local, code, std::string(text)};
}

void ConnCore::close_liberr(int liberr) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    close_error(ccerr);
    if (reason) reason->reason = ngtcp2_strerror(liberr);
}

void ConnCore::close_error(const ngtcp2_connection_close_error& ccerr) {
    if (!is_open()) return;
    reason = CloseReason{CloseKind::local_error, ccerr.error_code, verify_failure};
    // A server connection accepted a moment ago that has not been given the client's first
    // packet yet has no keys to protect a close with (the library would abort trying): the
    // client never heard from it and is simply let go.
    if (conn == nullptr || (server && packets_received == 0) || ngtcp2_conn_is_in_draining_period(conn)) {
        finish(*reason);
        return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::vector<std::uint8_t> pkt(1500);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, now_ns());
    if (n <= 0) {
        finish(*reason);
        return;
    }
    pkt.resize(static_cast<std::size_t>(n));
    udp::endpoint to = to_endpoint(ps.path.remote.addr, ps.path.remote.addrlen);
    ep->send(to, pkt.data(), pkt.size(), 0);
    ++packets_sent;
    bytes_sent += pkt.size();
    // A server connection closed before its handshake completed (a stranger's attempt that gave
    // way or was refused) keeps no closing period: the close is sent once and the state goes at
    // once. Under a flood of attempts those periods, seconds each, would hold thousands of
    // connections' memory; a client that missed the close hears nothing more of a connection it
    // never had, and its late packets find no connection (none of them gets a stateless reset).
    if (server && !handshake_completed) {
        finish(*reason);
        return;
    }
    close_packet = std::move(pkt);
    state = ConnState::closing;
    close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(conn);
    timer_at = UINT64_MAX;
    arm_timer();
    wake_all();
}

void ConnCore::enter_draining(CloseReason r) {
    if (!is_open()) return;
    reason = std::move(r);
    state = ConnState::draining;
    close_deadline = now_ns() + 3 * ngtcp2_conn_get_pto(conn);
    timer_at = UINT64_MAX;
    arm_timer();
    wake_all();
}

void ConnCore::finish(CloseReason r) {
    if (state == ConnState::closed) return;
    if (!reason) reason = std::move(r);
    state = ConnState::closed;
    for (auto& k : cids) ep->unregister_cid(k);
    cids.clear();
    // ngtcp2 writes nothing more: whatever waited to be sent or acknowledged goes now, not when
    // the last handle does.
    for (auto& [id, s] : streams) {
        s->free_retired();
        s->tx_chunks.clear();
    }
    unacked_total = 0;
    send_buffers.limit(0);
    ++timer_gen;
    timer_at = UINT64_MAX;
    // The armed timer holds this connection; let it go now rather than when it fires.
    if (ep->strand.running_in_this_thread())
        timer.cancel();
    else
        asio::post(ep->strand, [self = shared_from_this()] { self->timer.cancel(); });
    wake_all();
    ep->remove_conn(this);
}

}  // namespace ryn::net::quic::detail
