// The stream halves: writing with the connection's send window, finishing, resetting, reading and
// stopping. Every asynchronous operation runs as a coroutine on the endpoint's strand; synchronous
// ones take the endpoint lock.

#include <algorithm>
#include <cstring>

#include "net/quic/connection_core.hpp"
#include "net/quic/on_strand.hpp"
#include "net/quic/stream.hpp"
#include "net/quic/stream_core.hpp"

namespace ryn::net::quic {

using detail::ConnCore;
using detail::StreamCore;
using detail::on_strand;

namespace {

constexpr std::size_t kChunk = detail::SendBufferPool::kBufferBytes;

// ngtcp2 0.12 tells the application the peer's STOP_SENDING code only when the stream closes,
// one round trip after the stop. When nothing else keeps the stream open, that is worth waiting for.
bool stop_code_pending(const StreamCore& s) {
    return s.tx_stopped && !s.ngtcp2_closed && s.conn->is_open() &&
           (!s.has_recv || s.rx_fin || s.rx_reset || s.rx_stopped);
}

StreamError lost() { return {StreamFailure::connection_lost, 0}; }
StreamError closed_stream() { return {StreamFailure::closed_stream, 0}; }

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
    s.conn->extend_consumed(s, n);
    return n;
}

// Buffers as much of `bytes` as the connection's send window has room for at the stream's
// priority (what waits for an acknowledgement and what reset streams still hold share it) and asks
// for a flush when anything was taken; returns how much. With the endpoint mutex held.
std::size_t buffer_what_fits(StreamCore& s, std::span<const std::uint8_t> bytes) {
    ConnCore& c = *s.conn;
    std::size_t done = 0;
    while (done < bytes.size() && c.send_space(s.priority)) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({bytes.size() - done, c.send_limit(s.priority) - c.send_held(), kChunk}));
        s.tx_chunks.push_back(c.send_buffers.copy(bytes.subspan(done, n)));
        s.tx_end += n;
        c.unacked_total += n;
        done += n;
    }
    if (done == 0) return 0;
    if (s.priority > 0) {
        // Control and video go out from the writer's own thread: asked of the strand, they would
        // wait behind whatever it is doing, a transfer's bursts above all. Only streams at this
        // priority or above, and one burst at most: the writer never carries the transfer, whose
        // data goes on with the acknowledgements as before.
        c.flush(1, s.priority);
    } else {
        c.schedule_flush();
    }
    return done;
}

}  // namespace

// ---------------------------------------------------------------- SendStream

SendStream::SendStream(std::shared_ptr<StreamCore> core, std::shared_ptr<Connection> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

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
        SendStream old(std::move(*this));
        core_ = std::move(o.core_);
        conn_ = std::move(o.conn_);
    }
    return *this;
}

asio::awaitable<base::Status<StreamError>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
    if (!core_) co_return base::Err{closed_stream()};
    auto s = core_;
    auto conn = conn_;
    {
        // What fits in the send window is buffered at once, without a trip to the endpoint's
        // strand and back; only a wait for room (or an error to report) goes there.
        std::lock_guard lk(s->conn->ep->mu);
        if (!s->tx_stopped && !s->fin_requested && !s->tx_reset && !s->ngtcp2_closed && s->conn->is_open()) {
            bytes = bytes.subspan(buffer_what_fits(*s, bytes));
            if (bytes.empty()) co_return base::ok;
        }
    }
    auto fn = [s, conn, bytes]() -> asio::awaitable<base::Status<StreamError>> {
        std::size_t done = 0;
        ConnCore& c = *s->conn;
        for (;;) {
            bool await_stop_code = false;
            {
                std::lock_guard lk(c.ep->mu);
                if (s->tx_stopped) {
                    if (!stop_code_pending(*s))
                        co_return base::Err{StreamError{StreamFailure::stopped_by_peer, s->stop_code}};
                    await_stop_code = true;  // it arrives with the stream's close
                } else {
                    if (s->fin_requested || s->tx_reset || s->ngtcp2_closed) co_return base::Err{closed_stream()};
                    if (!c.is_open()) co_return base::Err{lost()};
                    done += buffer_what_fits(*s, bytes.subspan(done));
                    if (done == bytes.size()) co_return base::ok;
                }
            }
            co_await (await_stop_code ? s->tx_signal : c.send_space_sig).wait();
        }
    };
    co_return co_await on_strand<base::Status<StreamError>>(s->conn->ep, std::move(fn));
}

base::Status<StreamError> SendStream::finish() {
    if (!core_) return base::Err{closed_stream()};
    std::lock_guard lk(core_->conn->ep->mu);
    auto& s = *core_;
    if (s.tx_stopped) return base::Err{StreamError{StreamFailure::stopped_by_peer, s.stop_code}};
    if (s.fin_requested || s.tx_reset) return base::Err{closed_stream()};
    if (!s.conn->is_open()) return base::Err{lost()};
    s.fin_requested = true;
    s.conn->schedule_flush();
    return base::ok;
}

base::Status<StreamError> SendStream::reset(std::uint64_t code) {
    if (!core_) return base::Err{closed_stream()};
    std::lock_guard lk(core_->conn->ep->mu);
    auto& s = *core_;
    if (s.tx_reset) return base::Err{closed_stream()};
    if (!s.conn->is_open()) return base::Err{lost()};
    if (s.ngtcp2_closed || (s.fin_sent && s.tx_acked >= s.tx_end)) return base::Err{closed_stream()};
    ngtcp2_conn_shutdown_stream_write(s.conn->conn, s.id, code);
    s.tx_reset = true;
    s.release_tx();
    s.conn->notify(&ConnCore::send_space_sig);
    s.conn->notify_stream(core_);
    s.conn->schedule_flush();
    return base::ok;
}

asio::awaitable<base::Status<StreamError>> SendStream::wait_acknowledged() {
    if (!core_) co_return base::Err{closed_stream()};
    auto s = core_;
    auto conn = conn_;
    auto fn = [s, conn]() -> asio::awaitable<base::Status<StreamError>> {
        for (;;) {
            {
                std::lock_guard lk(s->conn->ep->mu);
                if (s->tx_stopped && !stop_code_pending(*s))
                    co_return base::Err{StreamError{StreamFailure::stopped_by_peer, s->stop_code}};
                if (s->tx_reset) co_return base::Err{closed_stream()};
                if ((s->fin_sent || s->ngtcp2_closed) && s->tx_acked >= s->tx_end) co_return base::ok;
                if (!s->conn->is_open()) co_return base::Err{lost()};
            }
            co_await s->tx_signal.wait();
        }
    };
    co_return co_await on_strand<base::Status<StreamError>>(s->conn->ep, std::move(fn));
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
        done = s.rx_stopped || s.rx_reset || (s.rx_fin && s.rx_chunks.empty()) || !s.conn->is_open();
    }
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

asio::awaitable<base::Result<std::size_t, StreamError>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
    if (!core_) co_return base::Err{closed_stream()};
    auto s = core_;
    auto conn = conn_;
    if (!buffer.empty()) {
        // Data already here is handed over at once, without a trip to the endpoint's strand and
        // back; only a wait for data (or an end to report) goes there.
        std::lock_guard lk(s->conn->ep->mu);
        if (!s->rx_stopped && !s->rx_chunks.empty()) co_return take_received(*s, buffer);
    }
    auto fn = [s, conn, buffer]() -> asio::awaitable<base::Result<std::size_t, StreamError>> {
        for (;;) {
            {
                std::lock_guard lk(s->conn->ep->mu);
                if (s->rx_stopped) co_return base::Err{closed_stream()};
                if (!s->rx_chunks.empty()) co_return take_received(*s, buffer);
                if (s->rx_reset) co_return base::Err{StreamError{StreamFailure::reset_by_peer, *s->rx_reset}};
                if (s->rx_fin) co_return std::size_t{0};
                if (!s->conn->is_open()) co_return base::Err{lost()};
            }
            co_await s->rx_signal.wait();
        }
    };
    co_return co_await on_strand<base::Result<std::size_t, StreamError>>(s->conn->ep, std::move(fn));
}

base::Status<StreamError> RecvStream::stop(std::uint64_t code) {
    if (!core_) return base::Err{closed_stream()};
    std::lock_guard lk(core_->conn->ep->mu);
    auto& s = *core_;
    if (s.rx_stopped) return base::Err{closed_stream()};
    s.rx_stopped = true;
    std::uint64_t discarded = 0;
    for (auto& ch : s.rx_chunks) discarded += ch.size();
    discarded -= s.rx_pos;
    s.rx_chunks.clear();
    s.rx_pos = 0;
    if (!s.conn->is_open()) return base::ok;
    if (!s.ngtcp2_closed) ngtcp2_conn_shutdown_stream_read(s.conn->conn, s.id, code);
    if (discarded > 0) ngtcp2_conn_extend_max_offset(s.conn->conn, discarded);
    s.conn->notify_stream(core_);
    s.conn->schedule_flush();
    return base::ok;
}

std::int64_t RecvStream::id() const { return core_ ? core_->id : -1; }

}  // namespace ryn::net::quic
