#pragma once
// The state of one connection. Internal to the QUIC layer (core.hpp): guarded by the endpoint's
// mutex, its signals and timer touched on the strand only.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>

#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic/core.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/routing_keys.hpp"
#include "net/quic/send_buffer_pool.hpp"
#include "net/quic/signal.hpp"
#include "net/quic/stream_core.hpp"
#include "net/quic/tls.hpp"

namespace ryn::net::quic::detail {

enum class ConnState { handshaking, established, closing, draining, closed };

struct ConnCore : std::enable_shared_from_this<ConnCore> {
    ConnCore(std::shared_ptr<EndpointCore> ep, bool server);
    ~ConnCore();

    std::shared_ptr<EndpointCore> ep;
    bool server;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    std::shared_ptr<CertCredentials> cred;
    ngtcp2_crypto_conn_ref conn_ref{};
    identity::trust::ClientConfigPtr client_config;
    identity::trust::ServerConfigPtr server_config;
    identity::trust::TransportSettings settings;
    identity::trust::CertVerifier verifier;

    sockaddr_storage local_sa{};
    socklen_t local_len = 0;
    sockaddr_storage remote_sa{};
    socklen_t remote_len = 0;

    ConnState state = ConnState::handshaking;
    std::optional<CloseReason> reason;
    bool got_stateless_reset = false;
    bool handshake_completed = false;
    bool address_validated = false;  // the client came back with our retry token
    std::vector<std::uint8_t> close_packet;
    int close_resends = 0;
    std::uint64_t close_deadline = 0;
    std::weak_ptr<Connection> handle;
    std::vector<std::vector<std::uint8_t>> peer_certs;
    std::optional<std::string> alpn;
    std::string verify_failure;

    std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> incoming_bi;
    std::deque<std::shared_ptr<StreamCore>> incoming_uni;
    std::uint64_t unacked_total = 0;
    // Bytes dropped by resets and stops that ngtcp2 may still read (StreamCore::tx_retired). They
    // share the send window with unacked_total, so a peer that keeps such streams open cannot
    // make this side hold more than one window.
    std::uint64_t retained_total = 0;
    std::uint64_t serve_seq = 0;
    std::uint64_t max_remote_bidi = 0;
    std::uint64_t recv_window = 0;
    SendBufferPool send_buffers;  // sized to the send window once the settings are known

    std::vector<CidKey> cids;  // registered in the endpoint's routing table
    std::optional<AddressKey> indexed_address;  // the remote address under which the endpoint finds it
    std::size_t slot = SIZE_MAX;                // its place in the endpoint's `conns`

    // statistics
    std::uint64_t bytes_sent = 0, packets_sent = 0, bytes_received = 0, packets_received = 0;
    std::uint64_t lost_in_closed_streams = 0, congestion_events = 0;
    std::uint64_t last_recovery_ts = UINT64_MAX;

    asio::steady_timer timer;
    std::uint64_t timer_at = UINT64_MAX;  // when the armed timer fires
    std::uint64_t timer_gen = 0;
    bool flush_scheduled = false;
    bool soon_scheduled = false;  // an expiry due within kSoonNs comes back through the strand
    bool in_touched = false;

    Signal established_sig, closed_sig, accept_sig, open_sig, send_space_sig;

    // -- with the endpoint mutex held --
    bool is_open() const { return state == ConnState::handshaking || state == ConnState::established; }
    void on_read(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t fromlen, std::uint64_t ts);
    // Writes what may be sent now of the streams at `min_priority` or above, at most `max_bursts`
    // paced bursts; more is left to the strand.
    void flush(std::size_t max_bursts = kBurstsPerFlush, int min_priority = INT_MIN);
    void arm_timer();
    void on_timer(std::uint64_t gen);
    void on_due();  // expired timers handled, then whatever may be sent is sent
    void close_app(std::uint64_t code, std::string_view reason_text);  // local application close
    void close_error(const ngtcp2_connection_close_error& ccerr);    // local transport error
    void close_liberr(int liberr);
    void enter_draining(CloseReason r);
    void finish(CloseReason r);  // gone for good: unregister, wake everyone
    void schedule_flush();
    void wake_all();
    void notify(Signal ConnCore::*sig);                       // from any thread
    void notify_stream(const std::shared_ptr<StreamCore>& s);  // both signals of a stream
    std::shared_ptr<StreamCore> add_stream(std::int64_t id, bool has_send, bool has_recv);
    StreamCore* find_stream(std::int64_t id, void* user_data);
    void extend_consumed(StreamCore& s, std::uint64_t n);
    void update_congestion();
    udp::endpoint remote_endpoint() const;
    // Keeps the endpoint's address index in step with the path ngtcp2 uses (it moves when the
    // peer migrates or a NAT rebinds, and back when a new path fails validation).
    void sync_address();
    std::uint64_t send_held() const { return unacked_total + retained_total; }
    // How much of the send window a stream of `priority` may fill. Bulk streams (priority 0 and
    // below: file data) leave the last quarter to the streams above them (video, control and input):
    // a transfer keeps the window full, and a control message or a video frame that had to wait for
    // room would wait until a window's worth of file data had been sent and acknowledged.
    std::uint64_t send_limit(int priority) const {
        return priority > 0 ? settings.send_window : settings.send_window - settings.send_window / 4;
    }
    bool send_space(int priority) const { return send_held() < send_limit(priority); }
};

}  // namespace ryn::net::quic::detail
