#pragma once
// The rendezvous server's state and the jobs it does, shared by the files that do them; not part
// of the interface (only the server's own sources include it). One mutex guards all of it.
//   server.cpp           starting and stopping, accepting attempts, serving a connection and
//                        reading its requests
//   admission.cpp        which attempts take a place for their handshake and which give way,
//                        and the memory handed back once connections have ended
//   registry.cpp         registrations, lookups and the introductions they make
//   relay_grants.cpp     relay requests, the limits on them, and relays ending with their parties
//   refusal_summary.cpp  the refusals counted and summed up in the log

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/watch.hpp"
#include "identity/fingerprint.hpp"
#include "identity/trust/tls_config.hpp"
#include "net/quic/endpoint.hpp"
#include "rendezvous/events.hpp"
#include "rendezvous/server/rate_windows.hpp"
#include "rendezvous/server/relay.hpp"
#include "rendezvous/server/server.hpp"
#include "rendezvous/server/most_held.hpp"
#include "rendezvous/server/source_counts.hpp"

namespace ryn::rendezvous::server {
namespace detail {

using Frame = std::vector<std::uint8_t>;
using OutChannel = asio::experimental::concurrent_channel<void(asio::error_code, Frame)>;
using IpAddress = asio::ip::address;

// One client's control connection.
struct Client {
    net::quic::ConnectionPtr conn;
    identity::Fingerprint fingerprint{};
    std::string device_id;
    SocketAddress observed;
    std::shared_ptr<OutChannel> out;
    bool registered = false;
    bool answered_once = false;  // (read by a misbehaviour only)
    std::vector<SocketAddress> local_addrs;
    std::deque<std::chrono::steady_clock::time_point> registrations;  // within the last minute
    std::deque<std::uint64_t> introductions;  // its own as a viewer, oldest first (under the server's mutex)
};

// A lookup that found its host: the viewer may ask for a relay to it while it lasts.
struct Introduction {
    std::weak_ptr<Client> viewer;
    std::weak_ptr<Client> host;
    std::chrono::steady_clock::time_point expires;
    bool relayed = false;  // it has had its relay grant
};

// A relay granted to a host and a viewer, as the relay limits count it.
struct RelayUse {
    std::weak_ptr<Client> host;
    std::weak_ptr<Client> viewer;
    identity::Fingerprint viewer_key{};
    IpAddress viewer_ip;
};

// False when the event does not encode (nothing is sent then).
bool send_to(const std::shared_ptr<Client>& c, const RvEvent& event);
// The reason text that goes with a close code.
std::string close_reason_text(std::uint64_t code);

}  // namespace detail

struct RendezvousServer::Impl : std::enable_shared_from_this<RendezvousServer::Impl> {
    using Frame = detail::Frame;
    using OutChannel = detail::OutChannel;
    using IpAddress = detail::IpAddress;
    using Client = detail::Client;
    using Introduction = detail::Introduction;
    using RelayUse = detail::RelayUse;

    asio::any_io_executor executor;
    ServerOptions options;
    identity::trust::ServerConfigPtr server_config;
    std::array<std::uint8_t, 64> reset_secret{};
    UdpRelay* relay = nullptr;
    std::shared_ptr<base::TaskClock> clock = base::real_task_clock();

    mutable std::mutex mutex;
    net::quic::EndpointPtr endpoint;
    SocketAddress bound;
    std::map<std::string, std::shared_ptr<Client>> hosts;
    std::map<std::uint64_t, Introduction> introductions;
    // Introductions by the time they expire (all live equally long, so oldest first).
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> introduction_expiry;
    std::map<std::uint64_t, RelayUse> relays;
    std::size_t connections = 0;
    std::uint64_t departures = 0;         // admitted attempts and connections that ended
    bool memory_return_pending = false;   // a hand-back is waiting for departures to settle
    std::optional<SocketAddress> reported_host_address;
    bool stopped = false;

    // Admission: attempts from their acceptance to the end of their handshake, and to the end of
    // their connection.
    struct AdmissionTicket;
    std::size_t handshakes = 0;
    std::size_t admitted = 0;
    std::unique_ptr<SourceCounts> handshakes_by_source;
    std::unique_ptr<SourceCounts> admitted_by_source;
    // Attempts in their handshake, oldest first.
    std::map<std::uint64_t, std::weak_ptr<AdmissionTicket>> in_flight;
    std::uint64_t next_attempt = 0;
    // Settles which of equally placed parties gives way (options.random_below, else the system's).
    RandomBelow random_below;
    // Use limits.
    std::unique_ptr<RateWindows<identity::Fingerprint>> lookups_by_key;
    std::unique_ptr<RateWindows<IpAddress>> lookups_by_source;
    std::unique_ptr<RateWindows<std::pair<std::string, identity::Fingerprint>>> introductions_by_viewer;
    std::unique_ptr<RateWindows<std::pair<std::string, IpAddress>>> introductions_by_source;
    std::map<identity::Fingerprint, std::size_t> relays_by_viewer;
    std::unique_ptr<SourceCounts> relays_by_source;
    // Refusal counts: since the start, and since the last summary in the log.
    ServerCounters totals;
    ServerCounters unreported;
    std::optional<base::Instant> last_report;
    bool report_scheduled = false;  // a summary waits for its interval to pass
    std::shared_ptr<base::WatchCell<bool>> stopping = base::WatchCell<bool>::create(false);

    void log(const std::string& line) const {
        if (options.log) options.log(line);
        else base::log_network_line(line);
    }

    std::chrono::steady_clock::time_point now() const {
        return options.clock ? options.clock() : std::chrono::steady_clock::now();
    }

    // ---- the refusal summary (refusal_summary.cpp)

    // With the mutex held: a summary line when one is due (`now_anyway`: whenever anything is
    // unreported, as at shutdown), for the caller to log after unlocking.
    std::optional<std::string> refusal_report(bool now_anyway = false);

    // Counts one refusal of `field` and logs a summary when one is due; when it is not yet, the
    // summary is written once its interval has passed, whether or not anything else happens by
    // then (the tail of a burst must not wait for the next refusal, however late it comes).
    void refused(std::uint64_t ServerCounters::*field);

    void report_when_due();

    // ---- admission (admission.cpp)

    enum class Admission { admit, retry, refuse_handshake, refuse_connection };

    // The claim of one admitted attempt on the handshake and connection counts.
    struct AdmissionTicket {
        std::shared_ptr<Impl> impl;
        IpAddress address;
        bool validated;
        std::uint64_t order;
        std::weak_ptr<net::quic::Connection> conn;
        bool in_handshake = true;  // guarded by impl->mutex
        AdmissionTicket(std::shared_ptr<Impl> i, IpAddress a, bool v, std::uint64_t o)
            : impl(std::move(i)), address(a), validated(v), order(o) {}
        AdmissionTicket(const AdmissionTicket&) = delete;
        AdmissionTicket& operator=(const AdmissionTicket&) = delete;
        void handshake_over() {
            std::lock_guard lock(impl->mutex);
            handshake_over_locked();
        }
        void handshake_over_locked() {
            if (!in_handshake) return;
            in_handshake = false;
            if (impl->handshakes > 0) --impl->handshakes;
            impl->handshakes_by_source->remove(address);
            impl->in_flight.erase(order);
        }
        ~AdmissionTicket() {
            bool hand_back = false;
            {
                std::lock_guard lock(impl->mutex);
                handshake_over_locked();
                if (impl->admitted > 0) --impl->admitted;
                impl->admitted_by_source->remove(address);
                ++impl->departures;
                hand_back = !impl->memory_return_pending && !impl->stopped;
                if (hand_back) impl->memory_return_pending = true;
            }
            if (hand_back) impl->return_memory_when_settled();
        }
    };

    // The heap keeps the pages that ended connections leave (an attack's attempts going, a crowd
    // of clients leaving) unless told to give them back; a connection's state also outlives its
    // end by its closing period. So once connections end, the spare memory goes back a few
    // seconds later, and again after each few seconds in which more ended, until none do: at most
    // one hand-back in each such wait, and none while nothing ends, however many stay connected.
    // The hand-back runs on a thread of its own: with thousands of connections' worth freed it
    // takes far longer than anybody's packets should wait.
    std::shared_ptr<std::atomic<std::int64_t>> longest_memory_return_us = std::make_shared<std::atomic<std::int64_t>>(0);
    void return_memory_when_settled();

    // With the mutex held: the attempt in its handshake that gives way to a newcomer from
    // `address`, of those `among` accepts: of the network holding the most of them, of its
    // source holding the most, the oldest (a tie goes against the newcomer's own, else to a draw). For a proven
    // newcomer, attempts without proof go first. Nothing when `among` accepts none.
    std::shared_ptr<AdmissionTicket> giving_way(const IpAddress& address, bool validated,
                                                const std::function<bool(const AdmissionTicket&)>& among);

    // With the mutex held: when the share of `address`'s source or network is full, the attempt
    // that makes room there for a proven newcomer. An attempt without proof of its source or
    // network goes first; else, with the network's share full, the source holding the most of it
    // gives way to one below its fair part (the share over the sources holding places there);
    // else the newcomer's own source's oldest.
    std::shared_ptr<AdmissionTicket> room_in_share(const IpAddress& address);

    // With the mutex held. An attempt without proof of its address never takes a place that a
    // proven one may need: past the threshold, or with its source's or network's share full, it
    // is asked for proof instead. A proven one is not refused for a full share or a full table:
    // another attempt gives way (`evicted`, for the caller to close after unlocking).
    Admission admit(const std::shared_ptr<Impl>& self, const IpAddress& address, bool validated,
                    std::shared_ptr<AdmissionTicket>& ticket, std::shared_ptr<AdmissionTicket>& evicted);

    // ---- accepting and serving connections (server.cpp)

    base::Status<std::string> bind(const SocketAddress& where);

    void start_accepting();

    asio::awaitable<void> accept_loop(net::quic::EndpointPtr ep);

    asio::awaitable<void> writer(net::quic::SendStream send, std::shared_ptr<OutChannel> out);

    asio::awaitable<void> expire_unregistered(std::shared_ptr<Client> c);

    asio::awaitable<void> serve(net::quic::ConnectionPtr conn, std::shared_ptr<AdmissionTicket> ticket);

    asio::awaitable<void> read_requests(const std::shared_ptr<Client>& client, net::quic::RecvStream& recv);

    // With a misbehaviour handed in: whether the request is to be answered normally.
    bool answer_normally(const std::shared_ptr<Client>& c);

    void handle(const std::shared_ptr<Client>& c, const RvRequest& request);

    // ---- registrations, lookups and introductions (registry.cpp)

    void on_request(const std::shared_ptr<Client>& c, const Ping&);

    void on_request(const std::shared_ptr<Client>& c, const Register& r);

    void on_request(const std::shared_ptr<Client>& c, const Lookup& r);

    // With the mutex held: introductions past their time go, from the oldest; each goes from
    // its viewer's list too (its oldest), so no lookup walks more than what has expired.
    void expire_introductions(std::chrono::steady_clock::time_point now);

    // With the mutex held.
    void drop_introduction(std::uint64_t session_id);

    // With the mutex held: the client's registration and introductions go, and its connection count.
    void forget_locked(const std::shared_ptr<Client>& c);

    // ---- relays (relay_grants.cpp)

    void on_request(const std::shared_ptr<Client>& c, const RelayRequest& r);

    // With the mutex held: whether the host has all the relays it may have, counting only those
    // both sides primed (a grant nobody took up holds no place of the host's), and whether the
    // viewer, by key or by address or network, has.
    bool host_relays_full(const std::shared_ptr<Client>& host) const;
    bool viewer_relays_full(const identity::Fingerprint& viewer_key, const IpAddress& viewer_ip) const;

    // With the mutex held: closes the relays of this host, viewer key or viewer address that
    // have carried nothing for `relay_reclaim_quiet`, so their places count no longer.
    void reclaim_quiet_relays(const std::shared_ptr<Client>& host, const identity::Fingerprint& viewer_key,
                              const IpAddress& viewer_ip);

    // With the mutex held: the grant's counts go, the entry goes.
    void drop_relay_use(std::map<std::uint64_t, RelayUse>::iterator it);

    void relay_closed(std::uint64_t relay_id);

    // The client's connection has ended: the relays that end with it are closed, then it is forgotten.
    void forget(const std::shared_ptr<Client>& c);
};

}  // namespace ryn::rendezvous::server
