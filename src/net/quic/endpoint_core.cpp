// The state of one endpoint: the socket, receiving in batches, routing datagrams by connection
// ID, sending (with segmentation offload and waiting for room), stateless resets, version
// negotiation and closes.

#include "net/quic/endpoint_core.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/spare_memory.hpp"
#include "net/datagram/joined_datagrams.hpp"

namespace ryn::net::quic::detail {

EndpointCore::EndpointCore(const asio::any_io_executor& ex, EndpointOptions opts)
    : strand(asio::make_strand(ex)),
      socket(strand),
      options(std::move(opts)),
      spent_retry_ids(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(options.retry_token_lifetime).count()),
                      kSpentRetryIdsKept),
      accept_sig(strand),
      idle_sig(strand) {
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
