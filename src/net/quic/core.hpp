#pragma once
// Internal state of the QUIC layer. Not part of the interface: only the quic sources include it.
//
// Locking: every endpoint has one mutex that guards its own state and that of all its
// connections and streams (ngtcp2 objects included). Signals (wake-ups of waiting coroutines) and
// timers are touched on the endpoint's strand only. ngtcp2 callbacks run with the mutex held and
// never write packets or close anything themselves; the caller of ngtcp2 acts after it returns.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/quic/endpoint.hpp"
#include "net/quic/send_buffer_pool.hpp"

namespace ryn::net::quic::detail {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;  // the largest value a QUIC field carries
inline constexpr std::size_t kCidLen = 16;  // every connection ID this endpoint issues
inline constexpr std::size_t kMaxGsoSegments = 64;
inline constexpr std::size_t kGsoBytes = 65000;
inline constexpr std::size_t kRxBlock = 32 * 1024;     // received stream data is kept in blocks this big
inline constexpr std::size_t kBurstsPerFlush = 4;      // paced bursts one flush may send back to back
inline constexpr std::size_t kRxBatch = 8;             // receives taken by one system call
inline constexpr std::size_t kRxBufferSize = 65536;    // room for one receive (joined datagrams)
inline constexpr int kRxRounds = 8;                    // system calls before the receive loop yields
inline constexpr std::uint64_t kSoonNs = 100'000;      // deadlines this close are not left to the reactor

using Strand = asio::strand<asio::any_io_executor>;
using udp = asio::ip::udp;

std::uint64_t now_ns();

// A peer's address as a key: family, address, port, and the scope of an IPv6 address; equal
// for equal udp::endpoint values whatever else the kernel left in the sockaddr.
struct AddressKey {
    std::array<std::uint8_t, 24> bytes{};
    bool operator==(const AddressKey&) const = default;
};
struct AddressKeyHash {
    std::size_t operator()(const AddressKey& k) const;
};
AddressKey address_key(const sockaddr* sa, socklen_t len);

// A connection ID as a key, held in place: looked up for every datagram that arrives, it should
// cost neither an allocation nor a trip to memory elsewhere.
struct CidKey {
    std::uint8_t len = 0;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    bool operator==(const CidKey&) const = default;
};
struct CidKeyHash {
    std::size_t operator()(const CidKey& k) const;
};

// Wakes every coroutine waiting on it. Strand only.
class Signal {
public:
    explicit Signal(const Strand& strand);
    asio::awaitable<void> wait();
    void notify();

private:
    asio::steady_timer timer_;
    // Waits in progress. A wake-up with nobody waiting is skipped: cancelling the timer would take
    // the reactor's lock for nothing, and a busy stream is woken once per packet.
    std::size_t waiting_ = 0;
};

struct EndpointCore;
struct ConnCore;

// A certificate and key as GnuTLS holds them, shared by every connection made with one
// configuration.
struct CertCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
    CertCredentials() = default;
    CertCredentials(const CertCredentials&) = delete;
    CertCredentials& operator=(const CertCredentials&) = delete;
    ~CertCredentials();
};

struct StreamCore {
    StreamCore(ConnCore* conn, std::int64_t id, bool has_send, bool has_recv);

    ConnCore* conn;  // owners of the stream halves also own the connection
    std::int64_t id;
    bool has_send;
    bool has_recv;
    bool ngtcp2_closed = false;
    bool slot_returned = false;  // a peer's stream: the peer was given its place back

    // send half: bytes [tx_base, tx_end) are buffered in tx_chunks; [tx_written, tx_end) not yet
    // handed to ngtcp2; [tx_base, tx_acked) acknowledged and released
    std::deque<std::vector<std::uint8_t>> tx_chunks;
    // Bytes dropped by a reset or a stop: ngtcp2 may still point into them (a lost packet's data
    // waiting to go again) until it closes the stream, so they are freed only then.
    std::deque<std::vector<std::uint8_t>> tx_retired;
    std::uint64_t tx_base = 0;
    std::uint64_t tx_end = 0;
    std::uint64_t tx_written = 0;
    std::uint64_t tx_acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool tx_reset = false;
    bool tx_stopped = false;  // the peer sent STOP_SENDING
    std::uint64_t stop_code = 0;
    int priority = 0;
    std::uint64_t served_seq = 0;
    Signal tx_signal;

    // receive half
    std::deque<std::vector<std::uint8_t>> rx_chunks;
    std::size_t rx_pos = 0;  // read position inside rx_chunks.front()
    bool rx_fin = false;
    std::optional<std::uint64_t> rx_reset;
    bool rx_stopped = false;
    Signal rx_signal;

    bool tx_pending() const { return !tx_reset && !tx_stopped && (tx_written < tx_end || (fin_requested && !fin_sent)); }
    // Drops every buffered byte (reset or stopped). They are freed once ngtcp2 closes the stream
    // and count against the connection's send window until then.
    void release_tx();
    // Frees the bytes a reset or stop dropped (ngtcp2 closed the stream, or the connection is gone).
    void free_retired();
};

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

struct PendingAttempt {
    udp::endpoint remote;
    sockaddr_storage remote_sa{};
    socklen_t remote_len = 0;
    std::vector<std::vector<std::uint8_t>> packets;
    ngtcp2_pkt_hd hd{};  // of packets[0]; its token points into packets[0]
    bool validated = false;
    ngtcp2_cid odcid{};  // original DCID recovered from a retry token
    std::optional<std::uint64_t> retry_round_trip_ns;  // from our Retry to the client's answer
    CidKey key;          // DCID
    std::uint64_t arrived = 0;
    std::uint64_t seq = 0;  // order of arrival
    bool decided = false;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
    EndpointCore(const asio::any_io_executor& ex, EndpointOptions opts);
    ~EndpointCore();

    std::mutex mu;
    Strand strand;
    udp::socket socket;
    EndpointOptions options;
    udp::endpoint local;
    sockaddr_storage local_sa{};
    socklen_t local_len = 0;
    bool v6 = false;
    bool closed = false;     // no more incoming attempts
    bool shut_down = false;  // socket released
    bool gso = false;
    bool gro = false;
    std::array<std::uint8_t, 32> token_key{};
    std::uint64_t retry_time_mask = 0;  // hides the clock in the Retry's connection ID
    std::array<std::uint8_t, 64> reset_secret{};

    std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidKeyHash> by_cid;
    std::vector<std::shared_ptr<ConnCore>> conns;
    // Connections by their peer's current address: a datagram of no known connection ID is
    // matched to a connection without looking at every one (a stranger's flood must cost the
    // same with ten thousand connections as with none). Entries live as long as the connection's
    // place in `conns`.
    std::unordered_multimap<AddressKey, ConnCore*, AddressKeyHash> by_address;
    // Connection states not yet destroyed, whatever holds them (handles, pending work). Counted
    // from any thread, without the lock: a state may be let go wherever its last holder is.
    std::atomic<std::size_t> conn_states{0};
    std::atomic<std::size_t> conn_states_peak{0};  // since memory was last given back
    std::atomic<std::uint64_t> memory_returns{0};
    std::uint64_t unknown_datagrams = 0;
    std::uint64_t stateless_resets_sent = 0;
    std::uint64_t attempts_asked_to_retry = 0;
    std::uint64_t attempts_pushed_out = 0;
    std::uint64_t attempts_seen = 0;
    std::unordered_map<CidKey, std::shared_ptr<PendingAttempt>, CidKeyHash> pending;
    std::deque<std::shared_ptr<PendingAttempt>> accept_queue;
    Signal accept_sig;
    Signal idle_sig;

    std::vector<std::shared_ptr<ConnCore>> touched;
    // Flushes asked for from outside the receive loop (a stream written, data taken off a stream),
    // counted under the lock: the loop lets them run before it reads on.
    std::uint64_t flushes_asked = 0;
    std::vector<std::uint8_t> txbuf;

    // a batch the socket refused for lack of buffer space, sent once it is writable
    std::vector<std::uint8_t> blocked_batch;
    udp::endpoint blocked_to;
    std::size_t blocked_seg = 0;
    bool write_wait = false;
    std::vector<std::weak_ptr<ConnCore>> waiting_flush;

    std::uint64_t resets_window_start = 0;
    int resets_in_window = 0;

    // Credentials by the configuration that holds them. Loaded once per configuration: loaded for
    // each connection, they cost every connection a parsed certificate and key of its own.
    struct CredentialsEntry {
        const void* config;
        std::weak_ptr<const void> owner;
        std::shared_ptr<CertCredentials> loaded;
    };
    std::vector<CredentialsEntry> credentials;

    // -- with mu held --
    void handle_datagram(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t fromlen,
                         std::uint64_t ts);
    void new_attempt(const std::uint8_t* data, std::size_t len, const udp::endpoint& from, const sockaddr* sa,
                     socklen_t salen, std::uint64_t ts);
    void send_stateless_reset(const std::uint8_t* data, std::size_t len, const udp::endpoint& to);
    void refuse_attempt(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::uint64_t code);
    // With every pending place taken: pushes one waiting attempt out for `newcomer` when the rule
    // allows (lock held). False: the newcomer gets no place.
    bool make_room_for(const PendingAttempt& newcomer);
    void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to);
    // A Retry with a fresh address-validation token for the client Initial `hd`.
    base::Status<std::string> send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, const sockaddr* sa,
                                   socklen_t salen);
    // false: the socket has no room; the batch is kept and sent when writable
    bool send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
    void register_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnCore>& c);
    void unregister_cid(const CidKey& key);
    void add_conn(const std::shared_ptr<ConnCore>& c);
    void remove_conn(ConnCore* c);
    void index_address(ConnCore& c, const AddressKey& key);
    void unindex_address(ConnCore& c);
    ConnCore* open_conn_at(const AddressKey& key) const;
    void state_created();
    void state_freed();  // gives memory back after a burst; any thread, lock held or not
    void close_all_locked(std::uint64_t code, std::string_view reason);
    void shutdown_locked(bool send_closes);
    std::uint64_t token_now() const;

    asio::awaitable<void> recv_loop();
    void wait_writable();
};

udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len);
CidKey cid_key(const std::uint8_t* data, std::size_t len);
inline CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }
void random_bytes(std::uint8_t* out, std::size_t len);

// TLS session of one connection (tls.cpp). Fails with GnuTLS's text.
// `config` is the configuration holding `creds`; connections made with it share one loaded copy.
base::Status<std::string> setup_tls(ConnCore& c, const std::shared_ptr<const void>& config, const identity::trust::TlsCredentials& creds,
                              const std::vector<std::string>& alpn, const std::string& server_name);
void fill_callbacks(ngtcp2_callbacks& cb, bool server);

}  // namespace ryn::net::quic::detail
