// The endpoint handle and its incoming attempts: binding the socket, accepting, connecting,
// closing. Every asynchronous operation runs as a coroutine on the endpoint's strand; synchronous
// ones take the endpoint lock.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/task_fault.hpp"
#include "net/datagram/joined_datagrams.hpp"
#include "net/quic/callbacks.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/endpoint_core.hpp"
#include "net/quic/on_strand.hpp"
#include "net/quic/tls.hpp"

namespace ryn::net::quic {

using detail::ConnCore;
using detail::EndpointCore;
using detail::kMaxVarint;
using detail::on_strand;
using udp = asio::ip::udp;

namespace {

// ngtcp2 takes durations as unsigned nanoseconds, so 30 ms becomes 30,000,000. The value must not
// be negative: the cast would wrap it to an enormous duration.
std::uint64_t ns(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

// ngtcp2 hands over each trace line without its line end, so one is added here. Text and newline
// are separate writes, and lines from several threads can mix.
void log_line(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// The connection's addresses as ngtcp2 takes them when it creates a connection (it copies them).
ngtcp2_path path_of(ConnCore& c) {
    // The path only points into the connection's own address fields, so the connection must stay
    // alive and unmoved until ngtcp2 has copied them.
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.local_sa);
    path.local.addrlen = c.local_len;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote_sa);
    path.remote.addrlen = c.remote_len;
    return path;
}

void make_settings(ngtcp2_settings& s, const identity::trust::TransportSettings& t) {
    // The defaults overwrite the whole structure, so they come before any field set here.
    ngtcp2_settings_default(&s);
    // Packet-level trace for debugging, only when asked for in the environment.
    static const bool trace = std::getenv("RYN_QUIC_TRACE") != nullptr;
    // The environment is read once per process, when the first connection is set up; changing the
    // variable later has no effect.
    if (trace) s.log_printf = log_line;
    // The same clock must supply every later timestamp of this connection, because ngtcp2 expects
    // time never to run backwards from this value.
    s.initial_ts = detail::now_ns();
    s.initial_rtt = ns(t.initial_rtt);
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    s.max_tx_udp_payload_size = 1452;  // path MTU discovery's upper bound
    s.handshake_timeout = UINT64_MAX;  // callers bound the handshake themselves
    s.max_window = 0;                  // windows move only as the application reads
    s.max_stream_window = 0;
}

void make_params(ngtcp2_transport_params& p, const identity::trust::TransportSettings& t) {
    ngtcp2_transport_params_default(&p);
    // A QUIC integer field holds at most 2^62 - 1, so a window setting of UINT64_MAX is announced
    // as 4,611,686,018,427,387,903. "Local" covers streams this side opens and "remote" those the
    // peer opens; both get the same window.
    p.initial_max_stream_data_bidi_local = std::min(t.stream_receive_window, kMaxVarint);
    p.initial_max_stream_data_bidi_remote = std::min(t.stream_receive_window, kMaxVarint);
    p.initial_max_stream_data_uni = std::min(t.stream_receive_window, kMaxVarint);
    p.initial_max_data = std::min(t.connection_receive_window, kMaxVarint);
    p.initial_max_streams_bidi = t.max_streams_bidi;
    p.initial_max_streams_uni = t.max_streams_uni;
    p.max_idle_timeout = ns(t.max_idle_timeout);
    p.active_connection_id_limit = 4;
}

// Last step shared by connect() and accept(). It needs the lock held and c->conn already created,
// since the keep-alive is set on it and add_conn reads the peer's path from it. After add_conn the
// endpoint holds a reference of its own to the connection.
void finish_connection_setup(EndpointCore& ep, const std::shared_ptr<ConnCore>& c) {
    c->max_remote_bidi = c->settings.max_streams_bidi;
    // Clamped exactly as in make_params, so the window counted here equals the one announced to
    // the peer.
    c->recv_window = std::min(c->settings.connection_receive_window, kMaxVarint);
    c->send_buffers.limit(static_cast<std::size_t>(std::min<std::uint64_t>(c->settings.send_window, SIZE_MAX)));
    if (c->settings.keep_alive_interval) ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(*c->settings.keep_alive_interval));
    ep.add_conn(c);
}

}  // namespace

// ---------------------------------------------------------------- Endpoint

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

// Unlike abort(), this tells the peers of open connections with application code 0 before the
// socket closes. After an earlier abort() it does nothing, because shutdown_locked returns at once
// when the endpoint is already shut down.
Endpoint::~Endpoint() {
    std::lock_guard lk(core_->mu);
    core_->shutdown_locked(true);
}

// Nothing runs on the core until the end, so each early error return simply drops it, and the
// socket with it.
base::Result<EndpointPtr, std::error_code> Endpoint::bind(const asio::any_io_executor& executor, const udp::endpoint& local,
                                                    EndpointOptions options) {
    auto core = std::make_shared<EndpointCore>(executor, std::move(options));
    std::error_code ec;
    core->socket.open(local.protocol(), ec);
    if (ec) return base::Err{ec};
    ::fcntl(core->socket.native_handle(), F_SETFD, FD_CLOEXEC);  // not inherited by child processes
    core->v6 = local.address().is_v6();
    // Dual stack has to be chosen before the socket is bound; the system does not accept the
    // change afterwards.
    if (core->v6 && core->options.ipv6_dual_stack) {
        std::error_code ignored;
        core->socket.set_option(asio::ip::v6_only(false), ignored);  // a refusal is not fatal
    }
    core->socket.bind(local, ec);
    if (ec) return base::Err{ec};
    core->socket.non_blocking(true, ec);
    if (ec) return base::Err{ec};
    int fd = core->socket.native_handle();
    // Only a request: the results are ignored, and the system may grant less than 4 MiB.
    int buf = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // The option governs both directions, so turning it off also stops the kernel from joining
    // received datagrams. EndpointCore::send may still clear gso later, when the kernel or device
    // refuses to segment.
    if (core->options.gso) {
        core->gso = datagram::can_send_joined(fd);
        core->gro = datagram::receive_joined(fd);
    }
    // Read back from the system, because with port 0 the real port is known only after binding.
    // Each connection copies local_sa as the local end of its path.
    core->local = core->socket.local_endpoint(ec);
    if (ec) return base::Err{ec};
    std::memcpy(&core->local_sa, core->local.data(), core->local.size());
    core->local_len = static_cast<socklen_t>(core->local.size());
    // Started last: from here on the strand may use the core, so everything above must be in
    // place. The loop keeps its own reference to the core and ends once the socket is closed.
    asio::co_spawn(core->strand, core->recv_loop(), base::report_task_faults());
    return EndpointPtr(new Endpoint(core));
}

udp::endpoint Endpoint::local_address() const {
    std::lock_guard lk(core_->mu);
    return core_->local;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
    // The coroutine holds the core itself, so it stays valid even if the Endpoint handle is
    // dropped during the wait.
    auto ep = core_;
    auto fn = [ep]() -> asio::awaitable<std::optional<Incoming>> {
        for (;;) {
            {
                std::lock_guard lk(ep->mu);
                if (ep->closed || ep->shut_down || !ep->options.server) co_return std::nullopt;
                while (!ep->accept_queue.empty()) {
                    auto a = ep->accept_queue.front();
                    ep->accept_queue.pop_front();
                    // An attempt may have been decided while it sat in the queue; such entries are
                    // discarded here and the next one is tried.
                    if (!a->decided) co_return Incoming(ep, a);
                }
            }
            // Waited for without the lock, which would otherwise block everyone else. Since the
            // check above and the notification both run on the strand, no wake-up can slip in
            // between the check and the wait. A wake-up promises nothing, so the loop looks again.
            co_await ep->accept_sig.wait();
        }
    };
    co_return co_await on_strand<std::optional<Incoming>>(ep, std::move(fn));
}

base::Result<ConnectionPtr, std::string> Endpoint::connect(const udp::endpoint& remote_in, const identity::trust::ClientConfigPtr& config,
                                                     std::optional<std::string> server_name) {
    if (!config) return base::Err{std::string("no client configuration")};
    std::lock_guard lk(core_->mu);
    auto& ep = *core_;
    if (ep.shut_down) return base::Err{std::string("endpoint closed")};
    udp::endpoint remote = remote_in;
    // A socket of one family cannot take addresses of the other. An IPv6 socket gets an IPv4 peer
    // in its ::ffff: mapped form; an IPv4 socket gets a mapped address unwrapped, and any other
    // IPv6 address is an error.
    if (ep.v6 && remote.address().is_v4()) {
        remote = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port());
    } else if (!ep.v6 && remote.address().is_v6()) {
        auto v6 = remote.address().to_v6();
        if (!v6.is_v4_mapped()) return base::Err{std::string("invalid remote address: ") + remote.address().to_string()};
        remote = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), remote.port());
    }
    if (remote.port() == 0 || remote.address().is_unspecified())
        return base::Err{std::string("invalid remote address: ") + remote.address().to_string()};

    auto c = std::make_shared<ConnCore>(core_, false);
    c->client_config = config;
    c->settings = config->transport;
    c->verifier = config->verify_server;
    c->local_sa = ep.local_sa;
    c->local_len = ep.local_len;
    std::memcpy(&c->remote_sa, remote.data(), remote.size());
    c->remote_len = static_cast<socklen_t>(remote.size());

    // The client invents both IDs: scid is its own, while dcid only stands in until the server
    // names one in its first reply.
    ngtcp2_cid dcid, scid;
    dcid.datalen = detail::kCidLen;
    scid.datalen = detail::kCidLen;
    detail::random_bytes(dcid.data, dcid.datalen);
    detail::random_bytes(scid.data, scid.datalen);
    ngtcp2_path path = path_of(*c);
    ngtcp2_callbacks cb;
    detail::fill_callbacks(cb, false);
    ngtcp2_settings st;
    make_settings(st, c->settings);
    ngtcp2_transport_params params;
    make_params(params, c->settings);
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr,
                                    c.get());
    // Up to register_cid no table of the endpoint refers to the new connection, so the error
    // returns here and below need no clean-up of the endpoint.
    if (rv != 0) return base::Err{std::string(ngtcp2_strerror(rv))};
    if (auto tls = detail::setup_tls(*c, config, config->credentials, config->alpn,
                                     server_name.value_or(config->server_name));
        !tls)
        return base::Err{tls.error()};
    // Only scid is registered, because incoming packets are routed by the ID they are addressed
    // to, and the server addresses this side by scid.
    ep.register_cid(scid, c);
    finish_connection_setup(ep, c);
    auto handle = std::make_shared<Connection>(c);
    c->handle = handle;
    c->schedule_flush();
    return handle;
}

// Only connections still open are closed; those already closing keep their first code and reason.
// The closed flag is left alone, so new attempts are still accepted.
void Endpoint::close_all(std::uint64_t code, std::string_view reason) {
    std::lock_guard lk(core_->mu);
    core_->close_all_locked(code, reason);
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lk(core_->mu);
    core_->close_all_locked(code, reason);
    // From now on accept() yields nothing and handle_datagram starts no new attempts. The socket
    // stays open, so the closing connections can still exchange packets.
    core_->closed = true;
    // The application may still hold Incoming objects for these attempts. The mark makes their
    // accept() and retry() fail and their refuse() send nothing.
    for (auto& [k, a] : core_->pending) a->decided = true;
    core_->pending.clear();
    core_->accept_queue.clear();
    // Posted because close() may run on any thread, while signals are touched on the strand only.
    asio::post(core_->strand, [ep = core_] { ep->accept_sig.notify(); });
}

asio::awaitable<void> Endpoint::wait_idle() {
    auto ep = core_;
    auto fn = [ep]() -> asio::awaitable<void> {
        for (;;) {
            {
                std::lock_guard lk(ep->mu);
                // Checked again after every wake-up, since a new connection may have been added
                // between the notification and this look.
                if (ep->conns.empty()) co_return;
            }
            co_await ep->idle_sig.wait();
        }
    };
    co_await on_strand<void>(ep, std::move(fn));
}

std::size_t Endpoint::connection_count() const {
    std::lock_guard lk(core_->mu);
    return core_->conns.size();
}

EndpointStats Endpoint::stats() const {
    std::lock_guard lk(core_->mu);
    EndpointStats out;
    out.connections = core_->conns.size();
    // Can be larger than the count of connections: remove_conn takes a connection out of the list
    // at once, but a reference posted to the strand keeps the object alive a little longer.
    out.connection_states = core_->conn_states.load();
    out.unknown_datagrams = core_->unknown_datagrams;
    out.stateless_resets_sent = core_->stateless_resets_sent;
    out.attempts_waiting = core_->pending.size();
    out.attempts_asked_to_retry = core_->attempts_asked_to_retry;
    out.attempts_pushed_out = core_->attempts_pushed_out;
    out.late_retry_answers = core_->late_retry_answers;
    out.memory_returns = core_->memory_returns.load();
    return out;
}

// Only the view of the bytes is captured, not the bytes, so the caller must keep the buffer alive
// and unchanged until the operation completes. An empty error code means the system took the
// datagram, not that it arrived.
asio::awaitable<std::error_code> Endpoint::send_datagram(const udp::endpoint& to_in, std::span<const std::uint8_t> bytes) {
    auto ep = core_;
    auto fn = [ep, to_in, bytes]() -> asio::awaitable<std::error_code> {
        udp::endpoint to = to_in;
        if (ep->v6 && to.address().is_v4())
            to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
        for (;;) {
            {
                // The socket is closed under the lock, from whatever thread stops the endpoint: sent
                // under it, after a look at whether it is still open, a datagram never goes out
                // through a descriptor the system has since given to another socket.
                std::lock_guard lk(ep->mu);
                if (ep->shut_down) co_return std::make_error_code(std::errc::bad_file_descriptor);
                const int fd = ep->socket.native_handle();
                if (ep->options.before_datagram_send) ep->options.before_datagram_send();
                const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, to.data(),
                                           static_cast<socklen_t>(to.size()));
                if (n >= 0) co_return std::error_code{};
                // Leaving the block releases the lock, so an abort() waiting for it can get in,
                // and shut_down is looked at again before the next try.
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::error_code(errno, std::system_category());
            }
            // No room in the socket: wait for some, then look again. The wait also ends when the
            // socket is closed, or the caller cancels.
            auto [ec] = co_await ep->socket.async_wait(udp::socket::wait_write,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
            // An aborted wait has two causes. If the endpoint was stopped, the caller gets
            // bad_file_descriptor as from the check above; if the caller cancelled, the code falls
            // through and operation_aborted is returned.
            if (ec == asio::error::operation_aborted) {
                std::lock_guard lk(ep->mu);
                if (ep->shut_down) co_return std::make_error_code(std::errc::bad_file_descriptor);
            }
            if (ec) co_return ec;
        }
    };
    co_return co_await on_strand<std::error_code>(ep, std::move(fn));
}

// No close is sent, so peers notice only through their own timeouts or a stateless reset from a
// successor given the same reset_secret.
void Endpoint::abort() {
    std::lock_guard lk(core_->mu);
    core_->shutdown_locked(false);
}

// ---------------------------------------------------------------- Incoming

Incoming::Incoming(std::shared_ptr<EndpointCore> ep, std::shared_ptr<detail::PendingAttempt> attempt)
    : ep_(std::move(ep)), attempt_(std::move(attempt)) {}

// A moved-from object has no attempt and does nothing. After a failed accept() the attempt is
// still held but marked decided, so refuse() sends nothing.
Incoming::~Incoming() {
    if (attempt_) refuse();
}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
    if (this != &o) {
        // The attempt held so far must be decided before it is overwritten; otherwise it would
        // keep its place in pending and its client would get no answer.
        if (attempt_) refuse();
        ep_ = std::move(o.ep_);
        attempt_ = std::move(o.attempt_);
    }
    return *this;
}

// The accessors read the attempt directly, so they may be called only before it is given up by a
// move, a successful accept(), refuse(), retry() or ignore().
udp::endpoint Incoming::remote_address() const { return attempt_->remote; }
bool Incoming::remote_address_validated() const { return attempt_->validated; }

std::optional<std::chrono::nanoseconds> Incoming::retry_round_trip() const {
    if (!attempt_->retry_round_trip_ns) return std::nullopt;
    // std::chrono counts in signed 64 bits, so a larger unsigned value is capped at INT64_MAX
    // instead of turning negative.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*attempt_->retry_round_trip_ns, INT64_MAX)));
}

base::Result<ConnectionPtr, std::string> Incoming::accept() {
    std::lock_guard lk(ep_->mu);
    auto& ep = *ep_;
    auto a = attempt_;
    if (a->decided) return base::Err{std::string("attempt already decided")};
    // Decided before anything can fail: whatever error follows, the attempt is spent and its place
    // in pending is free again.
    a->decided = true;
    ep.pending.erase(a->key);
    if (ep.shut_down || !ep.options.server) return base::Err{std::string("endpoint closed")};
    const auto& cfg = ep.options.server;

    auto c = std::make_shared<ConnCore>(ep_, true);
    c->address_validated = a->validated;
    c->server_config = cfg;
    c->settings = cfg->transport;
    c->verifier = cfg->verify_client;
    c->local_sa = ep.local_sa;
    c->local_len = ep.local_len;
    c->remote_sa = a->remote_sa;
    c->remote_len = a->remote_len;

    const ngtcp2_pkt_hd& hd = a->hd;
    ngtcp2_cid scid;
    scid.datalen = detail::kCidLen;
    detail::random_bytes(scid.data, scid.datalen);
    ngtcp2_path path = path_of(*c);
    ngtcp2_callbacks cb;
    detail::fill_callbacks(cb, true);
    ngtcp2_settings st;
    make_settings(st, c->settings);
    ngtcp2_transport_params params;
    make_params(params, c->settings);
    // After a Retry the client addresses the ID that the Retry gave it, so hd.dcid is that one and
    // the client's first choice is in odcid. The client compares both with what it saw and gives
    // up the connection if they differ. Without a Retry, hd.dcid is itself the first choice.
    if (a->validated) {
        params.original_dcid = a->odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        st.token = hd.token;
    } else {
        params.original_dcid = hd.dcid;
    }
    params.stateless_reset_token_present = 1;
    // Derived from the secret and the connection ID alone, the same way send_stateless_reset does
    // it. A reset can thus be produced from a stray packet's ID without any stored state, and the
    // peer recognises it by this token.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep.reset_secret.data(),
                                                     ep.reset_secret.size(), &scid) != 0)
        return base::Err{std::string("stateless reset token")};
    int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &params, nullptr, c.get());
    if (rv != 0) return base::Err{std::string(ngtcp2_strerror(rv))};
    if (auto tls = detail::setup_tls(*c, cfg, cfg->credentials, cfg->alpn, {}); !tls) return base::Err{tls.error()};
    ep.register_cid(scid, c);
    // The client keeps using the ID of its first packet until it learns scid. Without this entry a
    // repeated first packet would find neither a connection nor a pending attempt and would start
    // a second attempt.
    ep.register_cid(hd.dcid, c);
    finish_connection_setup(ep, c);
    auto handle = std::make_shared<Connection>(c);
    c->handle = handle;
    // Feed the buffered packets on the strand, where every packet is processed.
    asio::post(ep.strand, [c, packets = std::move(a->packets)] {
        std::lock_guard lk2(c->ep->mu);
        // The present time, not that of arrival: the packets came before initial_ts was taken, and
        // ngtcp2 must not see time go backwards.
        std::uint64_t ts = detail::now_ns();
        for (auto& p : packets)
            c->on_read(p.data(), p.size(), reinterpret_cast<const sockaddr*>(&c->remote_sa), c->remote_len, ts);
        // One flush after all packets, so the answer covers everything buffered.
        c->flush();
    });
    attempt_.reset();
    return handle;
}

// May be called repeatedly: the first call gives up the attempt, and later ones find none. One
// already decided elsewhere, by close() for example, is dropped without a packet.
void Incoming::refuse() {
    if (!attempt_) return;
    std::lock_guard lk(ep_->mu);
    auto a = std::move(attempt_);
    if (a->decided) return;
    a->decided = true;
    ep_->pending.erase(a->key);
    if (!ep_->shut_down) ep_->refuse_attempt(a->hd, a->remote, NGTCP2_CONNECTION_REFUSED);
}

void Incoming::ignore() {
    if (!attempt_) return;
    std::lock_guard lk(ep_->mu);
    auto a = std::move(attempt_);
    a->decided = true;
    // With the entry gone, a repeated first packet from the same client is treated as a new
    // attempt and may be offered again.
    ep_->pending.erase(a->key);
}

base::Status<std::string> Incoming::retry() {
    if (!attempt_) return base::Err{std::string("attempt already decided")};
    std::lock_guard lk(ep_->mu);
    auto a = std::move(attempt_);
    if (a->decided) return base::Err{std::string("attempt already decided")};
    a->decided = true;
    ep_->pending.erase(a->key);
    // A QUIC client follows only one Retry per connection attempt, so sending a second would lead
    // nowhere.
    if (a->validated) {
        // Dropped, which refuses it: the client hears CONNECTION_REFUSED.
        if (!ep_->shut_down) ep_->refuse_attempt(a->hd, a->remote, NGTCP2_CONNECTION_REFUSED);
        return base::Err{std::string("attempt already went through a retry")};
    }
    if (ep_->shut_down) return base::Err{std::string("endpoint closed")};
    // The attempt is over here. A client that answers returns with the token in a new first
    // packet, which is offered as a separate, validated attempt.
    return ep_->send_retry(a->hd, a->remote, reinterpret_cast<const sockaddr*>(&a->remote_sa), a->remote_len);
}

}  // namespace ryn::net::quic
