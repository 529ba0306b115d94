// The connection handle: waiting for the handshake, opening and accepting streams, closing,
// statistics and flow-control limits. Every asynchronous operation runs as a coroutine on the
// endpoint's strand; synchronous ones take the endpoint lock.

#include <algorithm>
#include <optional>

#include "net/quic/connection.hpp"
#include "net/quic/connection_core.hpp"
#include "net/quic/on_strand.hpp"

namespace ryn::net::quic {

using detail::ConnCore;
using detail::ConnState;
using detail::kMaxVarint;
using detail::on_strand;
using udp = asio::ip::udp;

namespace {

// Gives callers a value even when the core has no reason stored: the fallback is a local close
// with code 0 and empty text.
CloseReason reason_or_local(const ConnCore& c) { return c.reason ? *c.reason : CloseReason{CloseKind::local, 0, {}}; }

// What one try at opening or accepting a stream gives: nothing yet (wait and try again) or the
// answer.
template <class T>
using Answer = std::optional<base::Result<T, CloseReason>>;

// Opening a stream failed for a reason other than the peer's stream limit.
template <class T>
Answer<T> open_failed(int rv) {
    // An empty Answer sends until_answered back to waiting on open_sig, which
    // on_extend_max_streams notifies when the peer raises its limit.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;  // wait until the peer allows more
    // This Answer is engaged but holds an error, so it ends the wait loop just as an opened stream
    // does.
    return Answer<T>{std::in_place, base::Err{CloseReason{CloseKind::local_error, 0, ngtcp2_strerror(rv)}}};
}

// Runs `attempt` on the endpoint's strand under its lock until it answers, waiting for `wake`
// between tries; a connection that has ended answers with its close reason instead. Callers pass a
// named attempt: g++ 12 destroys a closure made as a temporary inside co_await twice.
template <class T, class Attempt>
asio::awaitable<base::Result<T, CloseReason>> until_answered(std::shared_ptr<ConnCore> c, detail::Signal ConnCore::*wake,
                                                           Attempt attempt) {
    // The closure owns its copy of the core pointer and the attempt, so both last as long as the
    // closure does, across every suspension.
    auto fn = [c, wake, attempt = std::move(attempt)]() mutable -> asio::awaitable<base::Result<T, CloseReason>> {
        for (;;) {
            {
                // The lock covers one try and is released before the wait below. Held across the
                // suspension, it would keep out the ngtcp2 callbacks, which need the same mutex to
                // wake this coroutine.
                std::lock_guard lk(c->ep->mu);
                // Checked before each attempt, so attempts can use the connection without testing
                // it, and streams still queued when the connection ends are not handed out.
                if (!c->is_open()) co_return base::Err{reason_or_local(*c)};
                if (Answer<T> answer = attempt()) co_return std::move(*answer);
            }
            // A wake is only a hint: another waiter may have taken the stream or the slot first,
            // so the loop tries again from the start.
            co_await ((*c).*wake).wait();
        }
    };
    co_return co_await on_strand<base::Result<T, CloseReason>>(c->ep, std::move(fn));
}

}  // namespace

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

// Dropping the handle ends the connection with code 0. A client stays in the handshaking state
// until the handshake is confirmed, not merely completed, so a client handle dropped between the
// two takes the first branch.
Connection::~Connection() {
    std::lock_guard lk(core_->ep->mu);
    if (core_->state == ConnState::handshaking)
        core_->finish({CloseKind::local, 0, {}});  // abandoned: nothing is sent
    else
        core_->close_app(0, {});
}

// Waits for the state set by on_handshake_completed on a server and by on_handshake_confirmed on a
// client. If the connection ends first, the answer is its close reason.
asio::awaitable<base::Status<CloseReason>> Connection::established() {
    auto c = core_;
    auto fn = [c]() -> asio::awaitable<base::Status<CloseReason>> {
        for (;;) {
            {
                std::lock_guard lk(c->ep->mu);
                if (c->state == ConnState::established) co_return base::ok;
                if (!c->is_open()) co_return base::Err{reason_or_local(*c)};
            }
            co_await c->established_sig.wait();
        }
    };
    co_return co_await on_strand<base::Status<CloseReason>>(c->ep, std::move(fn));
}

bool Connection::is_established() const {
    std::lock_guard lk(core_->ep->mu);
    return core_->state == ConnState::established;
}

asio::awaitable<base::Result<BiStream, CloseReason>> Connection::open_bi() {
    auto c = core_;
    // Needs the Connection to be owned by a shared_ptr. Holding it in the attempt keeps the
    // destructor from closing the connection while the open is still waiting.
    auto self = shared_from_this();
    auto attempt = [c, self]() -> Answer<BiStream> {
        std::int64_t id = -1;
        // No stream user data is passed, because the callbacks find streams by id in the core's
        // map. The stream is added there under the same lock, before a callback can look for it.
        const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
        if (rv != 0) return open_failed<BiStream>(rv);
        auto s = c->add_stream(id, true, true);
        return Answer<BiStream>{std::in_place, BiStream{SendStream(s, self), RecvStream(s, self)}};
    };
    co_return co_await until_answered<BiStream>(c, &ConnCore::open_sig, std::move(attempt));
}

asio::awaitable<base::Result<SendStream, CloseReason>> Connection::open_uni() {
    auto c = core_;
    auto self = shared_from_this();
    auto attempt = [c, self]() -> Answer<SendStream> {
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
        if (rv != 0) return open_failed<SendStream>(rv);
        // The flags mean a sending half and no receiving half; on_stream_open passes the same pair
        // as (bidi, true) for streams the peer opened.
        return Answer<SendStream>{std::in_place, SendStream(c->add_stream(id, true, false), self)};
    };
    co_return co_await until_answered<SendStream>(c, &ConnCore::open_sig, std::move(attempt));
}

asio::awaitable<base::Result<BiStream, CloseReason>> Connection::accept_bi() {
    auto c = core_;
    auto self = shared_from_this();
    auto attempt = [c, self]() -> Answer<BiStream> {
        // Both accept calls share accept_sig, so a wake may be for a unidirectional stream; an
        // empty queue here just means waiting again.
        if (c->incoming_bi.empty()) return std::nullopt;
        // Streams come out in the order the peer's streams were queued. One that has already
        // closed is gone from the core's map, but the queue's pointer still keeps it and its
        // received data.
        auto s = c->incoming_bi.front();
        c->incoming_bi.pop_front();
        return Answer<BiStream>{std::in_place, BiStream{SendStream(s, self), RecvStream(s, self)}};
    };
    co_return co_await until_answered<BiStream>(c, &ConnCore::accept_sig, std::move(attempt));
}

asio::awaitable<base::Result<RecvStream, CloseReason>> Connection::accept_uni() {
    auto c = core_;
    auto self = shared_from_this();
    auto attempt = [c, self]() -> Answer<RecvStream> {
        if (c->incoming_uni.empty()) return std::nullopt;
        auto s = c->incoming_uni.front();
        c->incoming_uni.pop_front();
        return Answer<RecvStream>{std::in_place, RecvStream(s, self)};
    };
    co_return co_await until_answered<RecvStream>(c, &ConnCore::accept_sig, std::move(attempt));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lk(core_->ep->mu);
    core_->close_app(code, reason);
}

std::optional<CloseReason> Connection::close_reason() const {
    std::lock_guard lk(core_->ep->mu);
    if (core_->is_open()) return std::nullopt;
    // Passes on the stored reason as it is, without the local fallback that closed() applies.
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

std::optional<std::string> Connection::alpn() const {
    std::lock_guard lk(core_->ep->mu);
    if (core_->tls == nullptr) return std::nullopt;
    gnutls_datum_t d{};
    if (gnutls_alpn_get_selected_protocol(core_->tls, &d) < 0 || d.size == 0) return std::nullopt;
    // The datum points into memory owned by the TLS session and has no terminating zero, so it is
    // copied by length while the lock is held.
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

ConnectionStats Connection::stats() const {
    std::lock_guard lk(core_->ep->mu);
    auto& c = *core_;
    ConnectionStats out;
    if (c.conn == nullptr) return out;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c.conn, &st);
    out.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
    // ngtcp2 keeps UINT64_MAX here until the first round-trip sample; that is reported as 0.
    out.min_rtt = std::chrono::nanoseconds(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt);
    out.congestion_window = st.cwnd;
    out.slow_start_threshold = st.ssthresh;
    out.delivery_rate = st.delivery_rate_sec;
    out.bytes_in_flight = st.bytes_in_flight;
    out.bytes_sent = c.bytes_sent;
    out.bytes_received = c.bytes_received;
    out.packets_sent = c.packets_sent;
    out.packets_received = c.packets_received;
    // on_stream_close adds a stream's losses to this total and then erases it from the map, so no
    // stream counts twice. With 5 from closed streams and 4 from open ones, the result is 9.
    out.packets_lost = c.lost_in_closed_streams;
    for (auto& [id, s] : c.streams) out.packets_lost += ngtcp2_conn_get_stream_loss_count(c.conn, id);
    out.congestion_events = c.congestion_events;
    out.send_buffered = c.send_held();
    return out;
}

bool Connection::is_server() const { return core_->server; }

void Connection::set_max_remote_bidi_streams(std::uint64_t count) {
    std::lock_guard lk(core_->ep->mu);
    auto& c = *core_;
    // The limit only grows, and the test also keeps the unsigned subtraction below from wrapping.
    // With 100 in force, 150 extends by 50 and 80 does nothing. Slots returned for ended streams
    // are not counted in max_remote_bidi, which tracks streams open at once.
    if (!c.is_open() || count <= c.max_remote_bidi) return;
    ngtcp2_conn_extend_max_streams_bidi(c.conn, static_cast<std::size_t>(count - c.max_remote_bidi));
    c.max_remote_bidi = count;
    // The call above only updates ngtcp2's state; the peer learns of the new limit from a packet,
    // so a flush is scheduled.
    c.schedule_flush();
}

void Connection::set_receive_window(std::uint64_t bytes) {
    std::lock_guard lk(core_->ep->mu);
    auto& c = *core_;
    // Capped before the comparison, since QUIC sends flow-control limits as variable-length
    // integers, which have a maximum.
    bytes = std::min(bytes, kMaxVarint);
    if (!c.is_open() || bytes <= c.recv_window) return;
    // ngtcp2 takes an increment, not a total: going from 1 MiB to 4 MiB passes 3 MiB. This widens
    // the connection-wide window only, not the windows of single streams.
    ngtcp2_conn_extend_max_offset(c.conn, bytes - c.recv_window);
    c.recv_window = bytes;
    c.schedule_flush();
}

}  // namespace ryn::net::quic
