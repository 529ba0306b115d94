#pragma once
// The state of one endpoint: its socket, its connections and the attempts waiting for a decision.
// Internal to the QUIC layer (core.hpp). Its members are defined in endpoint_core.cpp, except
// those of incoming attempts and their flood policy, in pending_attempts.cpp.

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "net/quic/connection_core.hpp"
#include "net/quic/core.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/pending_attempt.hpp"
#include "net/quic/routing_keys.hpp"
#include "net/quic/signal.hpp"
#include "net/quic/spent_retry_ids.hpp"
#include "net/quic/tls.hpp"

namespace ryn::net::quic::detail {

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
    std::uint64_t late_retry_answers = 0;
    SpentRetryIds spent_retry_ids;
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

}  // namespace ryn::net::quic::detail
