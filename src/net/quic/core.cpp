// Endpoint and connection machinery: the socket, routing by connection ID, incoming attempts,
// packet writing with strict stream priorities and segmentation offload, timers and closes.

#include "net/quic/core.hpp"

#include "net/datagram/joined_datagrams.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/spare_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>


namespace ryn::net::quic::detail {

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {
std::chrono::steady_clock::time_point to_time_point(std::uint64_t ns) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}
}  // namespace

void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, out, len); }

CidKey cid_key(const std::uint8_t* data, std::size_t len) {
    CidKey k;
    k.len = static_cast<std::uint8_t>(std::min(len, k.bytes.size()));
    std::memcpy(k.bytes.data(), data, k.len);
    return k;
}

std::size_t CidKeyHash::operator()(const CidKey& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
}

AddressKey address_key(const sockaddr* sa, socklen_t len) {
    AddressKey k;
    auto* out = k.bytes.data();
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out[0] = 4;
        std::memcpy(out + 1, &in->sin_port, 2);
        std::memcpy(out + 3, &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out[0] = 6;
        std::memcpy(out + 1, &in6->sin6_port, 2);
        std::memcpy(out + 3, &in6->sin6_addr, 16);
        std::memcpy(out + 19, &in6->sin6_scope_id, 4);
    }
    return k;
}

std::size_t AddressKeyHash::operator()(const AddressKey& k) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()));
}

udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len) {
    udp::endpoint ep;
    std::memcpy(ep.data(), sa, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
    ep.resize(len);
    return ep;
}

// ---------------------------------------------------------------- Signal

Signal::Signal(const Strand& strand) : timer_(strand) { timer_.expires_at(asio::steady_timer::time_point::max()); }

asio::awaitable<void> Signal::wait() {
    // Counted down only when the wait comes back, never from a frame destroyed at shutdown, when
    // the signal may be gone already; a count left over only costs a needless cancel.
    ++waiting_;
    (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    --waiting_;
    // A wake-up also ends the wait with operation_aborted; only the caller's cancellation counts.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

void Signal::notify() {
    if (waiting_ > 0) timer_.cancel();
}

// ---------------------------------------------------------------- StreamCore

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

// ---------------------------------------------------------------- ConnCore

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

CertCredentials::~CertCredentials() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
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

// ---------------------------------------------------------------- EndpointCore

EndpointCore::EndpointCore(const asio::any_io_executor& ex, EndpointOptions opts)
    : strand(asio::make_strand(ex)), socket(strand), options(std::move(opts)), accept_sig(strand), idle_sig(strand) {
    std::array<std::uint8_t, 64> seed{};
    random_bytes(seed.data(), seed.size());
    // Token key: HKDF-SHA256 extract of 64 random bytes with an empty salt.
    gnutls_datum_t ikm{seed.data(), static_cast<unsigned>(seed.size())};
    std::uint8_t empty = 0;
    gnutls_datum_t salt{&empty, 0};
    if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, token_key.data()) < 0) random_bytes(token_key.data(), 32);
    random_bytes(reinterpret_cast<std::uint8_t*>(&retry_time_mask), sizeof retry_time_mask);
    if (options.reset_secret)
        reset_secret = *options.reset_secret;
    else
        random_bytes(reset_secret.data(), reset_secret.size());
}

EndpointCore::~EndpointCore() = default;

std::uint64_t EndpointCore::token_now() const {
    if (options.token_clock) return static_cast<std::uint64_t>(options.token_clock().count());
    return now_ns();
}

void EndpointCore::register_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnCore>& c) {
    auto k = cid_key(cid);
    by_cid[k] = c;
    c->cids.push_back(std::move(k));
}

void EndpointCore::unregister_cid(const CidKey& key) { by_cid.erase(key); }

void EndpointCore::add_conn(const std::shared_ptr<ConnCore>& c) {
    c->slot = conns.size();
    conns.push_back(c);
    const ngtcp2_path* p = c->conn != nullptr ? ngtcp2_conn_get_path(c->conn) : nullptr;
    if (p != nullptr && p->remote.addrlen > 0)
        index_address(*c, address_key(p->remote.addr, p->remote.addrlen));
    else
        index_address(*c, address_key(reinterpret_cast<const sockaddr*>(&c->remote_sa), c->remote_len));
}

void EndpointCore::index_address(ConnCore& c, const AddressKey& key) {
    unindex_address(c);
    by_address.emplace(key, &c);
    c.indexed_address = key;
}

void EndpointCore::unindex_address(ConnCore& c) {
    if (!c.indexed_address) return;
    auto [b, e] = by_address.equal_range(*c.indexed_address);
    for (auto it = b; it != e; ++it) {
        if (it->second == &c) {
            by_address.erase(it);
            break;
        }
    }
    c.indexed_address.reset();
}

ConnCore* EndpointCore::open_conn_at(const AddressKey& key) const {
    auto [b, e] = by_address.equal_range(key);
    for (auto it = b; it != e; ++it)
        if (it->second->is_open()) return it->second;
    return nullptr;
}

void EndpointCore::remove_conn(ConnCore* c) {
    unindex_address(*c);
    if (c->slot < conns.size() && conns[c->slot].get() == c) {
        // Keep the object alive until this call's caller is done with it.
        asio::post(strand, [keep = conns[c->slot]] {});
        // The last one takes its place: the order means nothing, and a search or an erase from the
        // middle would make a mass close of many connections quadratic.
        conns[c->slot] = std::move(conns.back());
        conns[c->slot]->slot = c->slot;
        conns.pop_back();
        c->slot = SIZE_MAX;
    }
    if (conns.empty()) {
        if (strand.running_in_this_thread())
            idle_sig.notify();
        else
            asio::post(strand, [self = shared_from_this()] { self->idle_sig.notify(); });
    }
}

void EndpointCore::state_created() {
    const std::size_t n = ++conn_states;
    std::size_t peak = conn_states_peak.load();
    while (n > peak && !conn_states_peak.compare_exchange_weak(peak, n)) {
    }
}

void EndpointCore::state_freed() {
    // The allocator keeps what freed connections leave for the next burst, and an endpoint that
    // once held thousands of connections would keep their memory for good. Once the states have
    // fallen to half their peak (and by a good number), the spare memory goes back to the system
    // on a thread of its own (with hundreds of megabytes spare it takes a while, and packets need
    // not wait for it).
    constexpr std::size_t kFewestFreed = 256;
    const std::size_t n = --conn_states;
    const std::size_t peak = conn_states_peak.load();
    if (peak < n + kFewestFreed || n > peak / 2) return;
    conn_states_peak = n;
    ++memory_returns;
    base::return_spare_memory();
}

bool EndpointCore::send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    if (shut_down) return true;
    if (write_wait) {
        // Something is already waiting for room; this batch is lost like any dropped packet.
        return false;
    }
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[datagram::kSendControlSpace];
    if (segment > 0 && len > segment) datagram::set_joined_size(msg, control, static_cast<std::uint16_t>(segment));
    for (;;) {
        ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            blocked_batch.assign(data, data + len);
            blocked_to = to;
            blocked_seg = msg.msg_control != nullptr ? segment : 0;
            wait_writable();
            return false;
        }
        if (msg.msg_control != nullptr && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
            // The kernel or device cannot segment: send one datagram at a time from now on.
            gso = false;
            for (std::size_t off = 0; off < len; off += segment)
                if (!send(to, data + off, std::min(segment, len - off), 0)) return false;
            return true;
        }
        return true;  // unreachable peer and the like: QUIC recovers or times out
    }
}

void EndpointCore::wait_writable() {
    if (write_wait) return;
    write_wait = true;
    if (!strand.running_in_this_thread()) {
        // Socket operations start on the strand only.
        asio::post(strand, [self = shared_from_this()] {
            std::lock_guard lk(self->mu);
            self->write_wait = false;
            self->wait_writable();
        });
        return;
    }
    socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
        std::lock_guard lk(self->mu);
        self->write_wait = false;
        if (ec || self->shut_down) return;
        if (!self->blocked_batch.empty()) {
            auto batch = std::move(self->blocked_batch);
            self->blocked_batch.clear();
            if (!self->send(self->blocked_to, batch.data(), batch.size(), self->blocked_seg)) return;
        }
        auto waiting = std::move(self->waiting_flush);
        self->waiting_flush.clear();
        for (auto& w : waiting)
            if (auto c = w.lock()) c->flush();
    });
}

void EndpointCore::send_stateless_reset(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
    // Smaller than what triggered it, so two endpoints can never keep answering each other.
    if (len < 1 + kCidLen + 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1) return;
    std::uint64_t ts = now_ns();
    if (ts - resets_window_start > 1'000'000'000ull) {
        resets_window_start = ts;
        resets_in_window = 0;
    }
    if (++resets_in_window > 100) return;
    ++stateless_resets_sent;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, data + 1, kCidLen);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0) return;
    std::size_t total = std::min<std::size_t>(len - 1, 43);
    std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
    std::uint8_t rand[64];
    random_bytes(rand, randlen);
    std::uint8_t out[64];
    ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rand, randlen);
    if (n > 0) send(to, out, static_cast<std::size_t>(n), 0);
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
    std::uint8_t out[256];
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                                          vc.dcidlen, versions, 1);
    if (n > 0) send(to, out, static_cast<std::size_t>(n), 0);
}

base::Status<std::string> EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, const sockaddr* sa,
                                             socklen_t salen) {
    // The connection ID the client answers to carries when the Retry left (masked, in its first
    // eight bytes; the rest is random), so the answer tells the client's round trip without any
    // state kept here. The token binds the ID, so a client cannot change the time it carries.
    ngtcp2_cid retry_scid;
    retry_scid.datalen = kCidLen;
    random_bytes(retry_scid.data, retry_scid.datalen);
    const std::uint64_t sent = token_now() ^ retry_time_mask;
    for (std::size_t i = 0; i < 8; ++i) retry_scid.data[i] = static_cast<std::uint8_t>(sent >> (8 * i));
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(token, token_key.data(), token_key.size(), hd.version, sa,
                                                               salen, &retry_scid, &hd.dcid, token_now());
    if (tokenlen < 0) return base::Err{std::string("retry token could not be made")};
    std::uint8_t out[512];
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                               static_cast<std::size_t>(tokenlen));
    if (n < 0) return base::Err{std::string("retry packet could not be made")};
    send(to, out, static_cast<std::size_t>(n), 0);
    return base::ok;
}

void EndpointCore::handle_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t fromlen,
                                   std::uint64_t ts) {
    if (len == 0) return;
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    udp::endpoint remote = to_endpoint(from, fromlen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (options.server && !closed) send_version_negotiation(vc, remote);
        return;
    }
    if (rv != 0) return;  // not QUIC: dropped without a word
    auto key = cid_key(vc.dcid, vc.dcidlen);
    if (auto it = by_cid.find(key); it != by_cid.end()) {
        auto c = it->second;  // keep alive across callbacks
        c->on_read(data, len, from, fromlen, ts);
        return;
    }
    bool long_header = (data[0] & 0x80) != 0;
    if (long_header) {
        // Only version 1 is spoken, the one Version Negotiation announces; ngtcp2 would also take
        // its drafts. Version 0 is a Version Negotiation packet itself and never gets one back;
        // datagrams too short to be a client's first flight get nothing either.
        if (vc.version != NGTCP2_PROTO_VER_V1) {
            if (vc.version != 0 && options.server && !closed && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE)
                send_version_negotiation(vc, remote);
            return;
        }
        if (auto it = pending.find(key); it != pending.end()) {
            if (it->second->packets.size() < options.max_packets_per_pending)
                it->second->packets.emplace_back(data, data + len);
            return;
        }
        if (options.server && !closed) new_attempt(data, len, remote, from, fromlen, ts);
        return;
    }
    // Unknown short header: it may be a stateless reset from a peer of one of our connections,
    // whose bytes look random; let that connection look first.
    ++unknown_datagrams;
    if (ConnCore* c = open_conn_at(address_key(from, fromlen))) {
        auto keep = c->shared_from_this();
        keep->on_read(data, len, from, fromlen, ts);
        return;
    }
    send_stateless_reset(data, len, remote);
}

void EndpointCore::refuse_attempt(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::uint64_t code) {
    // Protected with the client's own initial keys (derived from the DCID it chose).
    std::uint8_t out[256];
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
    if (n > 0) send(to, out, static_cast<std::size_t>(n), 0);
}

void EndpointCore::new_attempt(const std::uint8_t* data, std::size_t len, const udp::endpoint& from, const sockaddr* sa,
                               socklen_t salen, std::uint64_t ts) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    // Attempts nobody decided on within 10 s are stale (their clients gave up): forget them.
    std::erase_if(pending, [ts](const auto& kv) {
        if (ts <= kv.second->arrived || ts - kv.second->arrived < 10'000'000'000ull) return false;
        kv.second->decided = true;
        return true;
    });
    auto refuse_with = [&](std::uint64_t code) { refuse_attempt(hd, from, code); };
    auto a = std::make_shared<PendingAttempt>();
    a->remote = from;
    std::memcpy(&a->remote_sa, sa, salen);
    a->remote_len = salen;
    a->packets.emplace_back(data, data + len);
    a->arrived = ts;
    a->seq = ++attempts_seen;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        auto lifetime = static_cast<ngtcp2_duration>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(options.retry_token_lifetime).count());
        int rv = ngtcp2_crypto_verify_retry_token(&a->odcid, hd.token.base, hd.token.len, token_key.data(),
                                                  token_key.size(), hd.version, sa, salen, &hd.dcid, lifetime,
                                                  token_now());
        if (rv != 0) {
            // Expired, or made by another endpoint (another key): tell the client plainly.
            refuse_with(NGTCP2_INVALID_TOKEN);
            return;
        }
        a->validated = true;
        if (hd.dcid.datalen == kCidLen) {
            std::uint64_t sent = 0;
            for (std::size_t i = 0; i < 8; ++i) sent |= std::uint64_t{hd.dcid.data[i]} << (8 * i);
            sent ^= retry_time_mask;
            const std::uint64_t now = token_now();
            if (sent <= now) a->retry_round_trip_ns = now - sent;
        }
    }
    if (pending.size() >= std::max<std::size_t>(options.max_pending_incoming, 1) && !make_room_for(*a)) {
        // A client that has not proved its address is asked to (which keeps nothing here); one
        // that has is refused only when no other party has more attempts waiting than its own.
        if (!a->validated && send_retry(hd, from, sa, salen)) {
            ++attempts_asked_to_retry;
            return;
        }
        refuse_with(NGTCP2_CONNECTION_REFUSED);
        return;
    }
    // Re-decode against our own copy so the header's pointers stay valid.
    ngtcp2_accept(&a->hd, a->packets[0].data(), a->packets[0].size());
    a->key = cid_key(hd.dcid);
    pending[a->key] = a;
    accept_queue.push_back(a);
    if (strand.running_in_this_thread())
        accept_sig.notify();
    else
        asio::post(strand, [self = shared_from_this()] { self->accept_sig.notify(); });
}

namespace {

// Attempts waiting for a decision are shared per party: an IPv4 address or an IPv6 /64, as
// sixteen bytes (IPv4 in its mapped form).
using Party = std::array<std::uint8_t, 16>;
Party party_of(const udp::endpoint& e) {
    const auto ip = e.address();
    if (ip.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes();
    Party p = ip.to_v6().to_bytes();
    if (!ip.to_v6().is_v4_mapped()) std::fill(p.begin() + 8, p.end(), std::uint8_t{0});
    return p;
}

}  // namespace

bool EndpointCore::make_room_for(const PendingAttempt& newcomer) {
    // Only an attempt that proved its address may push another out; the one that goes is from
    // the party with the most attempts waiting, and only when that is more than the newcomer's
    // own party has: an unproven one before a proven one, the oldest first.
    if (!newcomer.validated) return false;
    std::map<Party, std::size_t> waiting;
    for (const auto& [key, p] : pending) ++waiting[party_of(p->remote)];
    const auto own_it = waiting.find(party_of(newcomer.remote));
    const std::size_t own = own_it == waiting.end() ? 0 : own_it->second;
    std::shared_ptr<PendingAttempt> victim;
    std::tuple<std::size_t, bool, std::uint64_t> victim_rank{};
    for (const auto& [key, p] : pending) {
        const std::size_t holds = waiting[party_of(p->remote)];
        if (holds <= own) continue;
        const auto rank = std::make_tuple(holds, !p->validated, ~p->seq);
        if (!victim || rank > victim_rank) {
            victim = p;
            victim_rank = rank;
        }
    }
    if (!victim) return false;
    victim->decided = true;
    pending.erase(victim->key);
    refuse_attempt(victim->hd, victim->remote, NGTCP2_CONNECTION_REFUSED);
    ++attempts_pushed_out;
    return true;
}

void EndpointCore::close_all_locked(std::uint64_t code, std::string_view text) {
    auto all = conns;
    for (auto& c : all) {
        if (c->is_open()) c->close_app(code, text);
    }
}

void EndpointCore::shutdown_locked(bool send_closes) {
    if (shut_down) return;
    closed = true;
    if (send_closes) close_all_locked(0, {});
    auto all = conns;
    for (auto& c : all) {
        if (c->state != ConnState::closed) {
            if (c->is_open()) c->reason = CloseReason{CloseKind::local, 0, {}};
            c->finish(c->reason ? *c->reason : CloseReason{CloseKind::local, 0, {}});
        }
    }
    for (auto& [k, a] : pending) a->decided = true;
    pending.clear();
    accept_queue.clear();
    // Connections waiting for the next flush hold the endpoint through their own reference.
    for (auto& c : touched) c->in_touched = false;
    touched.clear();
    shut_down = true;
    std::error_code ec;
    socket.close(ec);
    asio::post(strand, [self = shared_from_this()] {
        self->accept_sig.notify();
        self->idle_sig.notify();
    });
}

asio::awaitable<void> EndpointCore::recv_loop() {
    auto self = shared_from_this();
    // Several receives per system call, each of which may hold a sender's joined datagrams.
    std::vector<std::uint8_t> buf(kRxBatch * kRxBufferSize);
    std::array<sockaddr_storage, kRxBatch> from{};
    std::array<iovec, kRxBatch> iov{};
    std::array<mmsghdr, kRxBatch> msgs{};
    std::vector<char> controls(kRxBatch * datagram::kReceiveControlSpace + alignof(cmsghdr));
    char* control_base = controls.data() + (alignof(cmsghdr) - reinterpret_cast<std::uintptr_t>(controls.data()) % alignof(cmsghdr)) % alignof(cmsghdr);
    bool drained = true;
    for (;;) {
        if (drained) {
            auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) break;
        } else {
            // More may be waiting: let what is queued on the strand (readers, writers, timers)
            // run first, then read on without asking the reactor again.
            co_await asio::post(strand, asio::use_awaitable);
        }
        drained = false;
        // Each connection that took packets writes at once after every batch: its ACKs must not
        // wait behind the rest of a long burst. A peer whose ACKs come late measures a long round
        // trip against its shortest one and stops growing its congestion window.
        const auto flush_touched = [this] {
            auto touched_now = std::move(touched);
            touched.clear();
            for (auto& c : touched_now) c->in_touched = false;
            for (auto& c : touched_now) c->flush();
        };
        // The lock is taken for one received buffer at a time, not for the whole batch: a reader
        // on another thread takes its data under the same lock, and only what it takes is
        // credited back to the sender. Held across a long burst, it would keep the reader out
        // until the peer's window ran dry.
        bool stop = false;
        std::uint64_t asked_before = 0;
        {
            std::lock_guard lk(mu);
            asked_before = flushes_asked;
        }
        for (int round = 0; round < kRxRounds && !drained && !stop; ++round) {
            for (std::size_t i = 0; i < kRxBatch; ++i) {
                iov[i] = {buf.data() + i * kRxBufferSize, kRxBufferSize};
                msghdr& m = msgs[i].msg_hdr;
                m = {};
                m.msg_name = &from[i];
                m.msg_namelen = sizeof from[i];
                m.msg_iov = &iov[i];
                m.msg_iovlen = 1;
                m.msg_control = control_base + i * datagram::kReceiveControlSpace;
                m.msg_controllen = datagram::kReceiveControlSpace;
                msgs[i].msg_len = 0;
            }
            int got = 0;
            {
                std::lock_guard lk(mu);  // the socket is closed under it
                if (shut_down) {
                    stop = true;
                    break;
                }
                got = ::recvmmsg(socket.native_handle(), msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
            }
            if (got < 0) {
                if (errno == EINTR) continue;
                drained = true;  // EAGAIN, or an error the next wait reports
                break;
            }
            if (static_cast<std::size_t>(got) < kRxBatch) drained = true;  // the queue was emptied
            std::uint64_t ts = now_ns();
            for (int i = 0; i < got && !stop; ++i) {
                const msghdr& m = msgs[static_cast<std::size_t>(i)].msg_hdr;
                const std::size_t n = msgs[static_cast<std::size_t>(i)].msg_len;
                const std::uint8_t* data = buf.data() + static_cast<std::size_t>(i) * kRxBufferSize;
                const std::size_t seg = datagram::received_datagram_size(m, n);
                std::lock_guard lk(mu);
                for (std::size_t off = 0; off < n && !shut_down; off += seg) {
                    std::size_t len = std::min(seg, n - off);
                    handle_datagram(data + off, len, reinterpret_cast<const sockaddr*>(&from[static_cast<std::size_t>(i)]),
                                    m.msg_namelen, ts);
                }
                stop = shut_down;
            }
            std::lock_guard lk(mu);
            if (shut_down) {
                stop = true;
                break;
            }
            flush_touched();
            // A control message or a credit written meanwhile waits for its flush on the strand:
            // the rest of a long burst is read after it, not before. Each round sends several
            // bursts of a transfer, so waiting out every round would hold a small message back
            // for milliseconds.
            if (flushes_asked != asked_before) break;
        }
        if (stop) break;
    }
}

}  // namespace ryn::net::quic::detail
