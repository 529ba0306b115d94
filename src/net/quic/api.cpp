// The public handles: endpoint, incoming attempt, connection and stream halves. Every asynchronous
// operation runs as a coroutine on the endpoint's strand; synchronous ones take the endpoint lock.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/datagram/joined_datagrams.hpp"
#include "net/quic/core.hpp"
#include "base/task_fault.hpp"


namespace ryn::quic {

using detail::ConnCore;
using detail::ConnState;
using detail::EndpointCore;
using detail::StreamCore;
using udp = asio::ip::udp;

namespace {

// The largest value a QUIC variable-length integer can carry (62 bits). Window sizes are clamped
// to it because a larger one could not be encoded in a transport parameter.
constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
// The most one buffered piece may hold, so that each copy fits in a single pool buffer.
constexpr std::size_t kChunk = detail::SendBufferPool::kBufferBytes;

// The duration must not be negative: the cast to unsigned would turn it into an enormous timeout.
std::uint64_t ns(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

void log_line(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// Fills the local side of ngtcp2's settings. The library's defaults are loaded first, so fields
// not named here keep them. Incoming::accept() adds the retry token afterwards.
void make_settings(ngtcp2_settings& s, const TransportSettings& t) {
    ngtcp2_settings_default(&s);
    // Packet-level trace for debugging, only when asked for in the environment.
    static const bool trace = std::getenv("RYN_QUIC_TRACE") != nullptr;
    if (trace) s.log_printf = log_line;
    s.initial_ts = detail::now_ns();
    s.initial_rtt = ns(t.initial_rtt);
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    s.max_tx_udp_payload_size = 1452;  // path MTU discovery's upper bound
    s.handshake_timeout = UINT64_MAX;  // callers bound the handshake themselves
    s.max_window = 0;                  // windows move only as the application reads
    s.max_stream_window = 0;
}

// Sets the limits announced to the peer. The same stream window goes to streams opened by either
// side and to one-way streams. The connection window and the two-way stream count are later raised
// from these starting values, see finish_connection_setup().
void make_params(ngtcp2_transport_params& p, const TransportSettings& t) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = std::min(t.stream_receive_window, kMaxVarint);
    p.initial_max_stream_data_bidi_remote = std::min(t.stream_receive_window, kMaxVarint);
    p.initial_max_stream_data_uni = std::min(t.stream_receive_window, kMaxVarint);
    p.initial_max_data = std::min(t.connection_receive_window, kMaxVarint);
    p.initial_max_streams_bidi = t.max_streams_bidi;
    p.initial_max_streams_uni = t.max_streams_uni;
    p.max_idle_timeout = ns(t.max_idle_timeout);
    p.active_connection_id_limit = 4;
}

// ngtcp2 0.12 tells the application the peer's STOP_SENDING code only when the stream closes,
// one round trip after the stop. When nothing else keeps the stream open, that is worth waiting for.
bool stop_code_pending(const StreamCore& s) {
    // The wait makes sense only if the receive half is absent or over, because otherwise the
    // stream may stay open indefinitely. In that case callers report the stop at once with
    // whatever stop_code holds.
    return s.tx_stopped && !s.ngtcp2_closed && s.conn->is_open() &&
           (!s.has_recv || s.rx_fin || s.rx_reset || s.rx_stopped);
}

// Gives waiters something to return when a connection is no longer open but no reason was
// recorded.
CloseReason reason_or_local(const ConnCore& c) { return c.reason ? *c.reason : CloseReason{CloseKind::local, 0, {}}; }

StreamError lost() { return {StreamFailure::connection_lost, 0}; }
StreamError closed_stream() { return {StreamFailure::closed_stream, 0}; }

// The caller's cancellation on its way to an operation running on the endpoint's strand.
struct StrandCancel {
    asio::cancellation_signal signal;  // touched on the strand only
    bool done = false;                 // the operation has ended (strand only)
};

// Runs `f` (a coroutine) on the endpoint's strand and resumes the caller on its own executor. The
// caller's cancellation is not emitted from the caller's thread: the operation may be completing
// on the strand at that very moment (a stream woken by the network), and both would touch its
// cancellation slot at once. It is handed to the strand instead, where it is ordered with the
// operation's own steps and dropped once the operation has ended.
template <class T, class F>
asio::awaitable<T> on_strand(std::shared_ptr<EndpointCore> ep, F f) {
    // Shared rather than a local, because a posted cancellation can run on the strand after this
    // coroutine has finished and must still be able to read `done`.
    auto cancel = std::make_shared<StrandCancel>();
    auto caller = co_await asio::this_coro::cancellation_state;
    // A caller without a connected slot cannot cancel, so nothing is forwarded and the operation
    // runs to its own end.
    if (caller.slot().is_connected()) {
        caller.slot().assign([strand = ep->strand, cancel](asio::cancellation_type type) {
            asio::post(strand, [cancel, type] {
                if (!cancel->done) cancel->signal.emit(type);
            });
        });
    }
    // The operation listens to the inner signal, not to the caller's slot. That is what keeps the
    // emit and the operation's own steps on one strand.
    auto token = asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        auto wrapped = [f = std::move(f), cancel]() mutable -> asio::awaitable<void> {
            // A destructor sets the flag, so it is set on a normal return, on an exception and on
            // cancellation alike. It runs while the body is still on the strand, ahead of any
            // cancellation posted behind it.
            struct Ended {
                StrandCancel& c;
                ~Ended() { c.done = true; }
            } ended{*cancel};
            co_await f();
        };
        co_await asio::co_spawn(ep->strand, std::move(wrapped), token);
    } else {
        // (named, not a temporary inside co_await: g++ 12 destroys such temporaries twice)
        auto wrapped = [f = std::move(f), cancel]() mutable -> asio::awaitable<std::optional<T>> {
            struct Ended {
                StrandCancel& c;
                ~Ended() { c.done = true; }
            } ended{*cancel};
            co_return co_await f();
        };
        auto r = co_await asio::co_spawn(ep->strand, std::move(wrapped), token);
        // The optional is engaged here: a normal return filled it, and an exception would have
        // been rethrown by the co_await above.
        co_return std::move(*r);
    }
}

// Moves buffered received bytes into `buffer` and gives the peer credit for them. With the
// endpoint mutex held.
std::size_t take_received(StreamCore& s, std::span<std::uint8_t> buffer) {
    std::size_t n = 0;
    while (n < buffer.size() && !s.rx_chunks.empty()) {
        auto& front = s.rx_chunks.front();
        std::size_t take = std::min(buffer.size() - n, front.size() - s.rx_pos);
        std::memcpy(buffer.data() + n, front.data() + s.rx_pos, take);
        n += take;
        s.rx_pos += take;
        if (s.rx_pos == front.size()) {
            s.rx_chunks.pop_front();
            s.rx_pos = 0;
        }
    }
    // Credit is given for bytes handed to the application, not for bytes that arrived, so a slow
    // reader holds the sender back. make_settings() turns off automatic window growth, which
    // leaves this as the step that reopens the window during reading.
    s.conn->extend_consumed(s, n);
    return n;
}

// Buffers as much of `bytes` as the connection's send window has room for (what waits for an
// acknowledgement and what reset streams still hold share it) and asks for a flush when anything
// was taken; returns how much. With the endpoint mutex held.
std::size_t buffer_what_fits(StreamCore& s, std::span<const std::uint8_t> bytes) {
    ConnCore& c = *s.conn;
    std::size_t done = 0;
    while (done < bytes.size() && c.send_space()) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({bytes.size() - done, c.settings.send_window - c.send_held(), kChunk}));
        s.tx_chunks.push_back(c.send_buffers.copy(bytes.subspan(done, n)));
        // tx_end is the running total of bytes accepted on the stream. wait_acknowledged()
        // compares tx_acked with it, so it must grow by exactly what was queued.
        s.tx_end += n;
        c.unacked_total += n;
        done += n;
    }
    if (done > 0) c.schedule_flush();
    return done;
}

// The last step shared by connect() and Incoming::accept(). It needs c->conn to exist and runs
// after TLS setup has succeeded, so a failed attempt is not added to the endpoint.
void finish_connection_setup(EndpointCore& ep, const std::shared_ptr<ConnCore>& c) {
    // This and recv_window record what make_params() announced. The two setters on Connection
    // extend by the difference from these values, so they must match the announced limits, clamp
    // included.
    c->max_remote_bidi = c->settings.max_streams_bidi;
    c->recv_window = std::min(c->settings.connection_receive_window, kMaxVarint);
    // The window is 64-bit and the pool's limit is a size_t, so the value is capped first in case
    // size_t is narrower.
    c->send_buffers.limit(static_cast<std::size_t>(std::min<std::uint64_t>(c->settings.send_window, SIZE_MAX)));
    if (c->settings.keep_alive_interval) ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(*c->settings.keep_alive_interval));
    ep.add_conn(c);
}

}  // namespace

// ---------------------------------------------------------------- Endpoint

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

// Shutting down is explicit because the core can outlive this handle: connections and running
// operations share ownership of it.
Endpoint::~Endpoint() {
    std::lock_guard lk(core_->mu);
    core_->shutdown_locked(true);
}

// Opens and configures the socket, then starts receiving. Any error that is returned comes before
// the receive loop is spawned, so a failed bind leaves no coroutine behind and the socket closes
// with the core.
Result<EndpointPtr, std::error_code> Endpoint::bind(const asio::any_io_executor& executor, const udp::endpoint& local,
                                                    EndpointOptions options) {
    auto core = std::make_shared<EndpointCore>(executor, std::move(options));
    std::error_code ec;
    core->socket.open(local.protocol(), ec);
    if (ec) return Err{ec};
    ::fcntl(core->socket.native_handle(), F_SETFD, FD_CLOEXEC);  // not inherited by child processes
    core->v6 = local.address().is_v6();
    // Must come before bind, as the system refuses to change this option on a bound socket.
    if (core->v6 && core->options.ipv6_dual_stack) {
        std::error_code ignored;
        core->socket.set_option(asio::ip::v6_only(false), ignored);  // a refusal is not fatal
    }
    core->socket.bind(local, ec);
    if (ec) return Err{ec};
    core->socket.non_blocking(true, ec);
    if (ec) return Err{ec};
    int fd = core->socket.native_handle();
    // Asks for 4 MiB in each direction. The results are not checked: the kernel may grant less,
    // and that does not stop the endpoint from opening.
    int buf = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // The two directions are probed separately, so a kernel that supports one of them still gets
    // the use of that one.
    if (core->options.gso) {
        core->gso = datagram::can_send_joined(fd);
        core->gro = datagram::receive_joined(fd);
    }
    // Read back after binding, because a requested port of 0 is replaced by one the system picks.
    // The raw copy below is what connections use as the local end of their path.
    core->local = core->socket.local_endpoint(ec);
    if (ec) return Err{ec};
    std::memcpy(&core->local_sa, core->local.data(), core->local.size());
    core->local_len = static_cast<socklen_t>(core->local.size());
    // Started last, once the local address and the offload flags it may depend on are in place.
    asio::co_spawn(core->strand, core->recv_loop(), report_task_faults());
    return EndpointPtr(new Endpoint(core));
}

udp::endpoint Endpoint::local_address() const {
    std::lock_guard lk(core_->mu);
    return core_->local;
}

// Waits for the next undecided attempt. Returns nullopt once the endpoint is closed or shut down,
// and also at once when it has no server configuration.
asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
    auto ep = core_;
    auto fn = [ep]() -> asio::awaitable<std::optional<Incoming>> {
        for (;;) {
            {
                std::lock_guard lk(ep->mu);
                if (ep->closed || ep->shut_down || !ep->options.server) co_return std::nullopt;
                while (!ep->accept_queue.empty()) {
                    auto a = ep->accept_queue.front();
                    ep->accept_queue.pop_front();
                    // An attempt can be decided while it is still queued, so decided ones are
                    // skipped and the loop goes on to the next.
                    if (!a->decided) co_return Incoming(ep, a);
                }
            }
            // The lock is released before waiting. The check and the wait run on the strand
            // without a pause between them, and close() posts its notify to the same strand, so
            // that wakeup cannot slip in between.
            co_await ep->accept_sig.wait();
        }
    };
    co_return co_await on_strand<std::optional<Incoming>>(ep, std::move(fn));
}

// Creates a client connection and returns its handle before the handshake is done; established()
// waits for the outcome. The lock is held to the end, so nothing else that takes it sees a
// half-built connection.
Result<ConnectionPtr, std::string> Endpoint::connect(const udp::endpoint& remote_in, const ClientConfigPtr& config,
                                                     std::optional<std::string> server_name) {
    if (!config) return Err{std::string("no client configuration")};
    std::lock_guard lk(core_->mu);
    auto& ep = *core_;
    if (ep.shut_down) return Err{std::string("endpoint closed")};
    udp::endpoint remote = remote_in;
    // The address family has to match the socket. An IPv6 socket reaches an IPv4 peer through the
    // v4-mapped form. An IPv4 socket accepts an IPv6 address only when it is such a mapped one,
    // which is converted back.
    if (ep.v6 && remote.address().is_v4()) {
        remote = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port());
    } else if (!ep.v6 && remote.address().is_v6()) {
        auto v6 = remote.address().to_v6();
        if (!v6.is_v4_mapped()) return Err{std::string("invalid remote address: ") + remote.address().to_string()};
        remote = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), remote.port());
    }
    if (remote.port() == 0 || remote.address().is_unspecified())
        return Err{std::string("invalid remote address: ") + remote.address().to_string()};

    auto c = std::make_shared<ConnCore>(core_, false);
    c->client_config = config;
    c->settings = config->transport;
    c->verifier = config->verify_server;
    // The addresses are copied into the connection, because the path below holds pointers to them.
    c->local_sa = ep.local_sa;
    c->local_len = ep.local_len;
    std::memcpy(&c->remote_sa, remote.data(), remote.size());
    c->remote_len = static_cast<socklen_t>(remote.size());

    ngtcp2_cid dcid, scid;
    // The client picks both connection IDs. The random destination ID stands in until the server
    // answers with one of its own, and scid is the ID the server will use to address this
    // connection.
    dcid.datalen = detail::kCidLen;
    scid.datalen = detail::kCidLen;
    detail::random_bytes(dcid.data, dcid.datalen);
    detail::random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa);
    path.local.addrlen = c->local_len;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa);
    path.remote.addrlen = c->remote_len;
    ngtcp2_callbacks cb;
    detail::fill_callbacks(cb, false);
    ngtcp2_settings st;
    make_settings(st, c->settings);
    ngtcp2_transport_params params;
    make_params(params, c->settings);
    // The last argument is what ngtcp2 passes back to the callbacks as user data. It is a plain
    // pointer and holds no ownership.
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr,
                                    c.get());
    if (rv != 0) return Err{std::string(ngtcp2_strerror(rv))};
    if (auto tls = detail::setup_tls(*c, config, config->credentials, config->alpn,
                                     server_name.value_or(config->server_name));
        !tls)
        return Err{tls.error()};
    // Done only after the connection and its TLS session were created, so the error returns above
    // leave nothing in the endpoint's tables.
    ep.register_cid(scid, c);
    finish_connection_setup(ep, c);
    auto handle = std::make_shared<Connection>(c);
    c->handle = handle;
    // Nothing has been sent yet. This flush starts the handshake.
    c->schedule_flush();
    return handle;
}

// Unlike close(), this does not itself set `closed` or drop the queued attempts.
void Endpoint::close_all(std::uint64_t code, std::string_view reason) {
    std::lock_guard lk(core_->mu);
    core_->close_all_locked(code, reason);
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lk(core_->mu);
    core_->close_all_locked(code, reason);
    core_->closed = true;
    // Handles the application already holds share these attempts. Marking them decided makes a
    // later accept() or retry() on such a handle fail, and makes its destructor send nothing.
    for (auto& [k, a] : core_->pending) a->decided = true;
    core_->pending.clear();
    core_->accept_queue.clear();
    // The notify is posted, not called here, so that it runs on the strand where accept() waits.
    asio::post(core_->strand, [ep = core_] { ep->accept_sig.notify(); });
}

// Returns when the connection table is empty, at once if it already is. It does not stop new
// connections from being added afterwards, so a caller that wants a final state closes the
// endpoint first.
asio::awaitable<void> Endpoint::wait_idle() {
    auto ep = core_;
    auto fn = [ep]() -> asio::awaitable<void> {
        for (;;) {
            {
                std::lock_guard lk(ep->mu);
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
    out.connection_states = core_->conn_states.load();
    out.unknown_datagrams = core_->unknown_datagrams;
    out.stateless_resets_sent = core_->stateless_resets_sent;
    out.memory_returns = core_->memory_returns.load();
    return out;
}

// `bytes` is captured as a view, not copied, so the caller's memory must stay valid until the
// operation completes.
asio::awaitable<std::error_code> Endpoint::send_datagram(const udp::endpoint& to_in, std::span<const std::uint8_t> bytes) {
    auto ep = core_;
    auto fn = [ep, to_in, bytes]() -> asio::awaitable<std::error_code> {
        udp::endpoint to = to_in;
        {
            std::lock_guard lk(ep->mu);
            if (ep->shut_down) co_return std::make_error_code(std::errc::bad_file_descriptor);
            if (ep->v6 && to.address().is_v4())
                to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
        }
        // The lock is already released, since a coroutine must not hold it while suspended.
        // as_tuple delivers a failed or cancelled send as an error code instead of an exception.
        auto [ec, n] = co_await ep->socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), to,
                                                         asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
    };
    co_return co_await on_strand<std::error_code>(ep, std::move(fn));
}

void Endpoint::abort() {
    std::lock_guard lk(core_->mu);
    core_->shutdown_locked(false);
}

// ---------------------------------------------------------------- Incoming

Incoming::Incoming(std::shared_ptr<EndpointCore> ep, std::shared_ptr<detail::PendingAttempt> attempt)
    : ep_(std::move(ep)), attempt_(std::move(attempt)) {}

// Dropping an undecided attempt refuses it, so the client gets an answer instead of waiting for
// its own timeout.
Incoming::~Incoming() {
    if (attempt_) refuse();
}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
    if (this != &o) {
        // The attempt held until now is refused before it is overwritten. Moving from `o` leaves
        // its pointer null, so the destructor of `o` does not refuse the attempt that now lives
        // here.
        if (attempt_) refuse();
        ep_ = std::move(o.ep_);
        attempt_ = std::move(o.attempt_);
    }
    return *this;
}

// Both accessors need an attempt that is still held. A successful accept() clears it, and so do
// refuse(), ignore() and retry().
udp::endpoint Incoming::remote_address() const { return attempt_->remote; }
bool Incoming::remote_address_validated() const { return attempt_->validated; }

Result<ConnectionPtr, std::string> Incoming::accept() {
    std::lock_guard lk(ep_->mu);
    auto& ep = *ep_;
    auto a = attempt_;
    if (a->decided) return Err{std::string("attempt already decided")};
    // Marked before the steps that can fail. If one of them does, the destructor still holds the
    // attempt, but refuse() finds it decided and sends nothing.
    a->decided = true;
    ep.pending.erase(a->key);
    if (ep.shut_down || !ep.options.server) return Err{std::string("endpoint closed")};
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
    // The server answers under a new random ID of its own, not the one the client made up for its
    // first packet.
    scid.datalen = detail::kCidLen;
    detail::random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa);
    path.local.addrlen = c->local_len;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa);
    path.remote.addrlen = c->remote_len;
    ngtcp2_callbacks cb;
    detail::fill_callbacks(cb, true);
    ngtcp2_settings st;
    make_settings(st, c->settings);
    ngtcp2_transport_params params;
    make_params(params, c->settings);
    // A validated attempt has been through a Retry. The client checks that the server names the
    // destination ID of its very first packet as well as the ID the Retry gave it, which is the
    // one it now sends to. Without a Retry, the ID in this packet is the original one.
    if (a->validated) {
        params.original_dcid = a->odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        st.token = hd.token;
    } else {
        params.original_dcid = hd.dcid;
    }
    params.stateless_reset_token_present = 1;
    // The token is derived from the endpoint's secret and the connection ID, so it can be computed
    // again from the ID alone when the connection's state is gone.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep.reset_secret.data(),
                                                     ep.reset_secret.size(), &scid) != 0)
        return Err{std::string("stateless reset token")};
    int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &params, nullptr, c.get());
    if (rv != 0) return Err{std::string(ngtcp2_strerror(rv))};
    if (auto tls = detail::setup_tls(*c, cfg, cfg->credentials, cfg->alpn, {}); !tls) return Err{tls.error()};
    ep.register_cid(scid, c);
    // The client goes on addressing its first packets to the ID it started with until it has seen
    // scid, so both must lead to this connection.
    ep.register_cid(hd.dcid, c);
    finish_connection_setup(ep, c);
    auto handle = std::make_shared<Connection>(c);
    c->handle = handle;
    // Feed the buffered packets on the strand, where every packet is processed.
    asio::post(ep.strand, [c, packets = std::move(a->packets)] {
        std::lock_guard lk2(c->ep->mu);
        // The whole batch is given one arrival time, and the flush comes after the last packet has
        // been read.
        std::uint64_t ts = detail::now_ns();
        for (auto& p : packets)
            c->on_read(p.data(), p.size(), reinterpret_cast<const sockaddr*>(&c->remote_sa), c->remote_len, ts);
        c->flush();
    });
    // Clears the handle so that its destructor does not go on to refuse an accepted attempt.
    attempt_.reset();
    return handle;
}

void Incoming::refuse() {
    if (!attempt_) return;
    std::lock_guard lk(ep_->mu);
    // Moving the pointer out turns a second call, or the destructor, into a no-op. The null check
    // above is made without the lock, so one Incoming must not be used from two threads at once.
    auto a = std::move(attempt_);
    if (a->decided) return;
    a->decided = true;
    ep_->pending.erase(a->key);
    if (!ep_->shut_down) ep_->refuse_attempt(a->hd, a->remote, NGTCP2_CONNECTION_REFUSED);
}

// Drops the attempt without sending anything, unlike refuse(), so the client gets no answer to it.
void Incoming::ignore() {
    if (!attempt_) return;
    std::lock_guard lk(ep_->mu);
    auto a = std::move(attempt_);
    a->decided = true;
    ep_->pending.erase(a->key);
}

Status<std::string> Incoming::retry() {
    if (!attempt_) return Err{std::string("attempt already decided")};
    std::lock_guard lk(ep_->mu);
    auto a = std::move(attempt_);
    if (a->decided) return Err{std::string("attempt already decided")};
    a->decided = true;
    ep_->pending.erase(a->key);
    // A QUIC client accepts just one Retry per connection attempt, so sending a second would
    // achieve nothing.
    if (a->validated) {
        // Dropped, which refuses it: the client hears CONNECTION_REFUSED.
        if (!ep_->shut_down) ep_->refuse_attempt(a->hd, a->remote, NGTCP2_CONNECTION_REFUSED);
        return Err{std::string("attempt already went through a retry")};
    }
    if (ep_->shut_down) return Err{std::string("endpoint closed")};
    return ep_->send_retry(a->hd, a->remote, reinterpret_cast<const sockaddr*>(&a->remote_sa), a->remote_len);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

// Stream handles share ownership of the Connection, so this runs after the last of them is gone.
// Letting go of the connection handle alone does not close a connection whose streams are still
// held.
Connection::~Connection() {
    std::lock_guard lk(core_->ep->mu);
    if (core_->state == ConnState::handshaking)
        core_->finish({CloseKind::local, 0, {}});  // abandoned: nothing is sent
    else
        core_->close_app(0, {});
}

// Waits for the end of the handshake. A connection that closes first gives its reason as the
// error, and one that was established and has since closed gives the error too.
asio::awaitable<Status<CloseReason>> Connection::established() {
    auto c = core_;
    auto fn = [c]() -> asio::awaitable<Status<CloseReason>> {
        for (;;) {
            {
                std::lock_guard lk(c->ep->mu);
                if (c->state == ConnState::established) co_return ok;
                if (!c->is_open()) co_return Err{reason_or_local(*c)};
            }
            co_await c->established_sig.wait();
        }
    };
    co_return co_await on_strand<Status<CloseReason>>(c->ep, std::move(fn));
}

bool Connection::is_established() const {
    std::lock_guard lk(core_->ep->mu);
    return core_->state == ConnState::established;
}

asio::awaitable<Result<BiStream, CloseReason>> Connection::open_bi() {
    auto c = core_;
    // Keeps the connection alive while the call waits, and is then passed on to the new stream
    // halves, which need it for the same purpose.
    auto self = shared_from_this();
    auto fn = [c, self]() -> asio::awaitable<Result<BiStream, CloseReason>> {
        for (;;) {
            {
                std::lock_guard lk(c->ep->mu);
                if (!c->is_open()) co_return Err{reason_or_local(*c)};
                std::int64_t id = -1;
                int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
                if (rv == 0) {
                    auto s = c->add_stream(id, true, true);
                    co_return BiStream{SendStream(s, self), RecvStream(s, self)};
                }
                // This error means that the peer's stream limit is used up, which a later grant
                // can cure, so the loop waits and tries again. Any other error is returned as
                // final.
                if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                    co_return Err{CloseReason{CloseKind::local_error, 0, ngtcp2_strerror(rv)}};
            }
            co_await c->open_sig.wait();
        }
    };
    co_return co_await on_strand<Result<BiStream, CloseReason>>(c->ep, std::move(fn));
}

// Follows open_bi(), with its own limit on the peer's side. The stream is added without a receive
// half, which stop_code_pending() takes into account.
asio::awaitable<Result<SendStream, CloseReason>> Connection::open_uni() {
    auto c = core_;
    auto self = shared_from_this();
    auto fn = [c, self]() -> asio::awaitable<Result<SendStream, CloseReason>> {
        for (;;) {
            {
                std::lock_guard lk(c->ep->mu);
                if (!c->is_open()) co_return Err{reason_or_local(*c)};
                std::int64_t id = -1;
                int rv = ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
                if (rv == 0) co_return SendStream(c->add_stream(id, true, false), self);
                if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                    co_return Err{CloseReason{CloseKind::local_error, 0, ngtcp2_strerror(rv)}};
            }
            co_await c->open_sig.wait();
        }
    };
    co_return co_await on_strand<Result<SendStream, CloseReason>>(c->ep, std::move(fn));
}

asio::awaitable<Result<BiStream, CloseReason>> Connection::accept_bi() {
    auto c = core_;
    auto self = shared_from_this();
    auto fn = [c, self]() -> asio::awaitable<Result<BiStream, CloseReason>> {
        for (;;) {
            {
                std::lock_guard lk(c->ep->mu);
                // Tested before the queue, so streams that arrived but were not yet accepted are
                // no longer handed out once the connection has closed.
                if (!c->is_open()) co_return Err{reason_or_local(*c)};
                if (!c->incoming_bi.empty()) {
                    auto s = c->incoming_bi.front();
                    c->incoming_bi.pop_front();
                    co_return BiStream{SendStream(s, self), RecvStream(s, self)};
                }
            }
            co_await c->accept_sig.wait();
        }
    };
    co_return co_await on_strand<Result<BiStream, CloseReason>>(c->ep, std::move(fn));
}

asio::awaitable<Result<RecvStream, CloseReason>> Connection::accept_uni() {
    auto c = core_;
    auto self = shared_from_this();
    auto fn = [c, self]() -> asio::awaitable<Result<RecvStream, CloseReason>> {
        for (;;) {
            {
                std::lock_guard lk(c->ep->mu);
                if (!c->is_open()) co_return Err{reason_or_local(*c)};
                if (!c->incoming_uni.empty()) {
                    auto s = c->incoming_uni.front();
                    c->incoming_uni.pop_front();
                    co_return RecvStream(s, self);
                }
            }
            // accept_bi() waits on the same signal, so a wakeup may be about the other kind of
            // stream. The loop looks at its own queue again and goes back to waiting if that is
            // empty.
            co_await c->accept_sig.wait();
        }
    };
    co_return co_await on_strand<Result<RecvStream, CloseReason>>(c->ep, std::move(fn));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lk(core_->ep->mu);
    core_->close_app(code, reason);
}

// Empty while the connection is open. It can also be empty afterwards if no reason was recorded, a
// case in which closed() reports a local close instead.
std::optional<CloseReason> Connection::close_reason() const {
    std::lock_guard lk(core_->ep->mu);
    if (core_->is_open()) return std::nullopt;
    return core_->reason;
}

asio::awaitable<CloseReason> Connection::closed() {
    auto c = core_;
    auto fn = [c]() -> asio::awaitable<CloseReason> {
        for (;;) {
            {
                std::lock_guard lk(c->ep->mu);
                if (!c->is_open()) co_return reason_or_local(*c);
            }
            co_await c->closed_sig.wait();
        }
    };
    co_return co_await on_strand<CloseReason>(c->ep, std::move(fn));
}

udp::endpoint Connection::remote_address() const {
    std::lock_guard lk(core_->ep->mu);
    return core_->remote_endpoint();
}

std::vector<std::vector<std::uint8_t>> Connection::peer_certificates() const {
    std::lock_guard lk(core_->ep->mu);
    return core_->peer_certs;
}

// Empty when there is no TLS session or no protocol has been negotiated. The name is copied under
// the lock because the datum points at memory owned by the session.
std::optional<std::string> Connection::alpn() const {
    std::lock_guard lk(core_->ep->mu);
    if (core_->tls == nullptr) return std::nullopt;
    gnutls_datum_t d{};
    if (gnutls_alpn_get_selected_protocol(core_->tls, &d) < 0 || d.size == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

ConnectionStats Connection::stats() const {
    std::lock_guard lk(core_->ep->mu);
    auto& c = *core_;
    ConnectionStats out;
    // Without an ngtcp2 connection there is nothing to ask, so the default statistics are
    // returned.
    if (c.conn == nullptr) return out;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c.conn, &st);
    out.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    // ngtcp2 keeps the largest value here until it has a first sample, and that is reported as 0
    // instead of an absurdly long time.
    out.min_rtt = std::chrono::nanoseconds(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt);
    out.congestion_window = st.cwnd;
    out.bytes_in_flight = st.bytes_in_flight;
    out.bytes_sent = c.bytes_sent;
    out.bytes_received = c.bytes_received;
    out.packets_sent = c.packets_sent;
    out.packets_received = c.packets_received;
    // ngtcp2 counts losses per stream, and the count is out of reach once a stream is closed. The
    // total is therefore the sum saved from closed streams plus the current count of each open
    // one.
    out.packets_lost = c.lost_in_closed_streams;
    for (auto& [id, s] : c.streams) out.packets_lost += ngtcp2_conn_get_stream_loss_count(c.conn, id);
    out.congestion_events = c.congestion_events;
    out.send_buffered = c.send_held();
    return out;
}

bool Connection::is_server() const { return core_->server; }

// Raises the limit only, since QUIC gives no way to take back a granted limit; an equal or lower
// count is ignored. ngtcp2 wants the increase, so going from 100 to 150 passes 50.
void Connection::set_max_remote_bidi_streams(std::uint64_t count) {
    std::lock_guard lk(core_->ep->mu);
    auto& c = *core_;
    if (!c.is_open() || count <= c.max_remote_bidi) return;
    ngtcp2_conn_extend_max_streams_bidi(c.conn, static_cast<std::size_t>(count - c.max_remote_bidi));
    c.max_remote_bidi = count;
    c.schedule_flush();
}

// Works like the stream limit above: growing from 1 MiB to 4 MiB grants 3 MiB more. It changes the
// connection's window, while the windows of single streams stay as they are.
void Connection::set_receive_window(std::uint64_t bytes) {
    std::lock_guard lk(core_->ep->mu);
    auto& c = *core_;
    bytes = std::min(bytes, kMaxVarint);
    if (!c.is_open() || bytes <= c.recv_window) return;
    ngtcp2_conn_extend_max_offset(c.conn, bytes - c.recv_window);
    c.recv_window = bytes;
    c.schedule_flush();
}

// ---------------------------------------------------------------- SendStream

SendStream::SendStream(std::shared_ptr<StreamCore> core, std::shared_ptr<Connection> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

// Dropping the handle ends the stream the way finish() does, with what is already buffered still
// to be sent. A sender that wants to abandon the stream must call reset() first.
SendStream::~SendStream() {
    if (!core_) return;
    std::lock_guard lk(core_->conn->ep->mu);
    auto& s = *core_;
    if (!s.fin_requested && !s.tx_reset && !s.tx_stopped && s.conn->is_open()) {
        s.fin_requested = true;
        s.conn->schedule_flush();
    }
}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        // The old stream moves into a local whose destructor finishes it at the end of this block.
        // The lock is not held here because that destructor takes it.
        SendStream old(std::move(*this));
        core_ = std::move(o.core_);
        conn_ = std::move(o.conn_);
    }
    return *this;
}

// Success means that the bytes were copied into the send buffers, not that the peer has them;
// wait_acknowledged() tells that. After an error or a cancellation, part of the data may already
// be queued. Two writers on one stream could mix their bytes, because a waiting call lets go of
// the lock between pieces.
asio::awaitable<Status<StreamError>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
    if (!core_) co_return Err{closed_stream()};
    auto s = core_;
    auto conn = conn_;
    {
        // What fits in the send window is buffered at once, without a trip to the endpoint's
        // strand and back; only a wait for room (or an error to report) goes there.
        std::lock_guard lk(s->conn->ep->mu);
        if (!s->tx_stopped && !s->fin_requested && !s->tx_reset && !s->ngtcp2_closed && s->conn->is_open()) {
            // The span shrinks to what did not fit, so the coroutine below goes on from there. It
            // still refers to the caller's memory, which must stay valid until the call ends.
            bytes = bytes.subspan(buffer_what_fits(*s, bytes));
            if (bytes.empty()) co_return ok;
        }
    }
    auto fn = [s, conn, bytes]() -> asio::awaitable<Status<StreamError>> {
        std::size_t done = 0;
        ConnCore& c = *s->conn;
        for (;;) {
            bool await_stop_code = false;
            {
                std::lock_guard lk(c.ep->mu);
                if (s->tx_stopped) {
                    if (!stop_code_pending(*s))
                        co_return Err{StreamError{StreamFailure::stopped_by_peer, s->stop_code}};
                    await_stop_code = true;  // it arrives with the stream's close
                } else {
                    if (s->fin_requested || s->tx_reset || s->ngtcp2_closed) co_return Err{closed_stream()};
                    if (!c.is_open()) co_return Err{lost()};
                    done += buffer_what_fits(*s, bytes.subspan(done));
                    if (done == bytes.size()) co_return ok;
                }
            }
            // The send-space signal belongs to the connection and wakes writers of other streams
            // as well, so being woken does not promise room. The loop tests everything again.
            co_await (await_stop_code ? s->tx_signal : c.send_space_sig).wait();
        }
    };
    co_return co_await on_strand<Status<StreamError>>(s->conn->ep, std::move(fn));
}

// Asks for the end of the stream to be sent after the buffered data and returns without waiting. A
// second call, or one after reset(), reports a closed stream.
Status<StreamError> SendStream::finish() {
    if (!core_) return Err{closed_stream()};
    std::lock_guard lk(core_->conn->ep->mu);
    auto& s = *core_;
    if (s.tx_stopped) return Err{StreamError{StreamFailure::stopped_by_peer, s.stop_code}};
    if (s.fin_requested || s.tx_reset) return Err{closed_stream()};
    if (!s.conn->is_open()) return Err{lost()};
    s.fin_requested = true;
    s.conn->schedule_flush();
    return ok;
}

Status<StreamError> SendStream::reset(std::uint64_t code) {
    if (!core_) return Err{closed_stream()};
    std::lock_guard lk(core_->conn->ep->mu);
    auto& s = *core_;
    if (s.tx_reset) return Err{closed_stream()};
    if (!s.conn->is_open()) return Err{lost()};
    // Once the end has been sent and every byte acknowledged, there is nothing left to abandon.
    // Before that point a reset is still allowed, even after finish().
    if (s.ngtcp2_closed || (s.fin_sent && s.tx_acked >= s.tx_end)) return Err{closed_stream()};
    ngtcp2_conn_shutdown_stream_write(s.conn->conn, s.id, code);
    s.tx_reset = true;
    s.release_tx();
    // Dropping the buffered data can make room for other streams. A write_all() on this stream may
    // be waiting on the same signal and has to wake to see tx_reset. The next line wakes those
    // waiting on the stream itself.
    s.conn->notify(&ConnCore::send_space_sig);
    s.conn->notify_stream(core_);
    s.conn->schedule_flush();
    return ok;
}

// Needs finish() to have been called: while the stream is open, acknowledged data alone does not
// satisfy the test, as more could follow.
asio::awaitable<Status<StreamError>> SendStream::wait_acknowledged() {
    if (!core_) co_return Err{closed_stream()};
    auto s = core_;
    auto conn = conn_;
    auto fn = [s, conn]() -> asio::awaitable<Status<StreamError>> {
        for (;;) {
            {
                std::lock_guard lk(s->conn->ep->mu);
                if (s->tx_stopped && !stop_code_pending(*s))
                    co_return Err{StreamError{StreamFailure::stopped_by_peer, s->stop_code}};
                if (s->tx_reset) co_return Err{closed_stream()};
                // Tested before the connection's state, so a fully delivered stream reports
                // success even if the connection has closed since.
                if ((s->fin_sent || s->ngtcp2_closed) && s->tx_acked >= s->tx_end) co_return ok;
                if (!s->conn->is_open()) co_return Err{lost()};
            }
            co_await s->tx_signal.wait();
        }
    };
    co_return co_await on_strand<Status<StreamError>>(s->conn->ep, std::move(fn));
}

void SendStream::set_priority(int priority) {
    if (!core_) return;
    std::lock_guard lk(core_->conn->ep->mu);
    core_->priority = priority;
}

std::int64_t SendStream::id() const { return core_ ? core_->id : -1; }

// ---------------------------------------------------------------- RecvStream

RecvStream::RecvStream(std::shared_ptr<StreamCore> core, std::shared_ptr<Connection> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

RecvStream::~RecvStream() {
    if (!core_) return;
    auto& s = *core_;
    bool done;
    {
        std::lock_guard lk(s.conn->ep->mu);
        // With the end received and no chunks left, everything has been read and there is nothing
        // to stop. The same holds for a stream that was stopped or reset, or whose connection is
        // gone.
        done = s.rx_stopped || s.rx_reset || (s.rx_fin && s.rx_chunks.empty()) || !s.conn->is_open();
    }
    // Called after the block above has released the lock, because stop() takes it again.
    if (!done) (void)stop(0);
}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        RecvStream old(std::move(*this));
        core_ = std::move(o.core_);
        conn_ = std::move(o.conn_);
    }
    return *this;
}

// Returns as soon as some data is there, so a read may be short. Zero marks the end of the stream
// for a non-empty buffer; an empty buffer can get zero while data is still waiting.
asio::awaitable<Result<std::size_t, StreamError>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
    if (!core_) co_return Err{closed_stream()};
    auto s = core_;
    auto conn = conn_;
    if (!buffer.empty()) {
        // Data already here is handed over at once, without a trip to the endpoint's strand and
        // back; only a wait for data (or an end to report) goes there.
        std::lock_guard lk(s->conn->ep->mu);
        if (!s->rx_stopped && !s->rx_chunks.empty()) co_return take_received(*s, buffer);
    }
    auto fn = [s, conn, buffer]() -> asio::awaitable<Result<std::size_t, StreamError>> {
        for (;;) {
            {
                std::lock_guard lk(s->conn->ep->mu);
                if (s->rx_stopped) co_return Err{closed_stream()};
                // Buffered data comes before a reset, the end of the stream or a lost connection,
                // so bytes that arrived are delivered first and the ending is reported by a later
                // read.
                if (!s->rx_chunks.empty()) co_return take_received(*s, buffer);
                if (s->rx_reset) co_return Err{StreamError{StreamFailure::reset_by_peer, *s->rx_reset}};
                if (s->rx_fin) co_return std::size_t{0};
                if (!s->conn->is_open()) co_return Err{lost()};
            }
            co_await s->rx_signal.wait();
        }
    };
    co_return co_await on_strand<Result<std::size_t, StreamError>>(s->conn->ep, std::move(fn));
}

Status<StreamError> RecvStream::stop(std::uint64_t code) {
    if (!core_) return Err{closed_stream()};
    std::lock_guard lk(core_->conn->ep->mu);
    auto& s = *core_;
    if (s.rx_stopped) return Err{closed_stream()};
    s.rx_stopped = true;
    std::uint64_t discarded = 0;
    for (auto& ch : s.rx_chunks) discarded += ch.size();
    // The bytes before rx_pos were credited when they were read. Chunks of 1000 and 500 with
    // rx_pos at 200 leave 1300 to give back. rx_pos is 0 when there are no chunks, so this cannot
    // go below zero.
    discarded -= s.rx_pos;
    s.rx_chunks.clear();
    s.rx_pos = 0;
    if (!s.conn->is_open()) return ok;
    if (!s.ngtcp2_closed) ngtcp2_conn_shutdown_stream_read(s.conn->conn, s.id, code);
    // Unread bytes still count against the window shared by the connection's streams, and without
    // this credit the others would be left with less. The stream's own window needs none, as
    // nothing more is read from it.
    if (discarded > 0) ngtcp2_conn_extend_max_offset(s.conn->conn, discarded);
    // Wakes a read_some() that is waiting on this stream, which then finds rx_stopped set and
    // returns a closed stream.
    s.conn->notify_stream(core_);
    s.conn->schedule_flush();
    return ok;
}

std::int64_t RecvStream::id() const { return core_ ? core_->id : -1; }

}  // namespace ryn::quic
