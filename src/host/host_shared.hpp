#pragma once
// The running host's configuration and shared record, and the operations on its registry: the
// busy slot (one consent request or one session at a time), known devices, relay addresses, and
// the operations that end sessions or the whole host from outside.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>

#include "host/host_event.hpp"
#include "host/registration.hpp"
#include "host/admission/attempt_limiter.hpp"
#include "host/admission/consent_slot.hpp"
#include "host/admission/cooldowns.hpp"
#include "host/admission/handshake_slots.hpp"
#include "host/session/input_filter.hpp"
#include "host/session/session_tasks.hpp"
#include "identity/access_policy.hpp"
#include "identity/access_code.hpp"
#include "media/source/video_source.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/endpoint.hpp"

namespace ryn::host {

using namespace std::chrono_literals;

struct ConsentQuery {
    PeerIdentity peer;
    SocketAddress remote;
    std::optional<std::string> viewer_name;
    std::uint64_t request_id = 0;
    bool relayed = false;
};

// The application's consent prompt.
class ConsentHandler {
public:
    virtual ~ConsentHandler() = default;
    // Shows the request; the returned receiver later yields 0 (approve) or 1 (deny).
    virtual ConsentReceiver request(const ConsentQuery& query) = 0;
    // The engine closed a request that the user did not deny.
    virtual void closed(std::uint64_t request_id, ConsentOutcome outcome) = 0;
};

struct HostConfig {
    std::string host_name;
    std::optional<identity::PinHash> pin_hash;
    std::optional<RendezvousConfig> rendezvous;
    // The rendezvous client's registration task, used when `rendezvous` is present.
    RegistrationTask registration;
    Duration consent_timeout = 60s;
    Duration pin_lock_base = 60s;
    Duration handshake_deadline = 10s;
    Duration pin_failure_window = 60s;
    Duration refusal_cooldown = 10s;
    Duration unknown_device_window = 600s;
    SocketAddress bind_addr{asio::ip::address_v4::any(), 47624};
    identity::FingerprintSet denylist;
    std::set<IpAddress> exempt_ips;
    identity::FingerprintSet known_devices;
    std::optional<identity::FingerprintSet> allowlist;
    std::shared_ptr<capture::VideoSource> video;
    std::shared_ptr<InputSink> input_tx;
    std::shared_ptr<HostEventChannel> events;
    std::uint64_t max_handshakes = 32;
    std::uint64_t max_handshakes_per_address = 4;
    std::shared_ptr<AttemptLimiter> limiter;
    std::shared_ptr<InputStatusWatch> input_status;
    std::uint32_t pin_failure_threshold = 10;
    std::uint32_t unknown_device_threshold = 5;
    // The clock of every timed rule and wait of the host; the steady clock when absent.
    std::shared_ptr<TaskClock> clock;
};

struct ActiveSession {
    PeerIdentity peer;
    SocketAddress remote;
    std::optional<std::string> viewer_name;
    std::chrono::system_clock::time_point started_at;
    bool relayed = false;
    quic::ConnectionPtr connection;
    std::uint64_t session_id = 0;

    // Filled once by whoever ends the session; the first writer wins.
    bool set_end_reason_if_unset(SessionEndReason r);
    std::optional<SessionEndReason> take_end_reason();

private:
    std::mutex mu_;
    std::optional<SessionEndReason> end_reason_;
};

struct BusySlot {
    struct Idle {};
    struct Pending {
        std::uint64_t request_id = 0;
    };
    struct Active {
        std::shared_ptr<ActiveSession> session;
    };
    std::variant<Idle, Pending, Active> state;
};

struct HostShared {
    HostConfig config;
    std::shared_ptr<TaskClock> clock;
    FloodGuard flood_guard;
    Cooldowns cooldowns;
    std::shared_ptr<ConsentHandler> consent;
    std::shared_ptr<identity::AccessPolicy> policy;
    std::shared_ptr<AttemptLimiter> limiter;
    std::shared_ptr<HandshakeSlots> handshake_slots;
    std::shared_ptr<WatchCell<std::uint64_t>> relay_activity = WatchCell<std::uint64_t>::create(0);
    std::shared_ptr<WatchCell<bool>> shutdown = WatchCell<bool>::create(false);
    std::shared_ptr<WatchCell<bool>> running = WatchCell<bool>::create(true);
    std::mutex seen_mu;
    identity::FingerprintSet seen_devices;
    std::mutex busy_mu;
    BusySlot busy;
    // Consent request numbers start at 1: the application treats a request number whose low
    // bits are 0 as stale.
    std::atomic<std::uint64_t> next_request_id{1};
    AsyncSemaphore pin_checks{2};
    std::mutex too_many_mu;
    std::optional<Instant> too_many_reported_at;
    std::mutex relay_mu;
    std::set<SocketAddress> relay_addresses;
    std::atomic<bool> stopping{false};
    quic::EndpointPtr endpoint;

    HostShared(HostConfig cfg, std::shared_ptr<ConsentHandler> handler);
};

// Registry operations.
bool is_known_device(HostShared& shared, const identity::Fingerprint& fingerprint);
void register_relay_address(HostShared& shared, const SocketAddress& relay);
bool is_relayed_address(HostShared& shared, const SocketAddress& remote);
void clear_session_slot_request(HostShared& shared, std::uint64_t request_id);
void clear_session_slot(HostShared& shared, const std::shared_ptr<ActiveSession>& session);
void close_blocked_connection(ActiveSession& session);
bool disconnect_session(HostShared& shared, std::optional<std::uint64_t> session_id);
void disconnect_session_if_blocked(HostShared& shared);
// Sets stopping and shutdown, marks an active session as stopped, closes every connection.
void stop_host_shared(HostShared& shared);
void signal_accept_loop_end(HostShared& shared);

asio::awaitable<void> send_host_event(HostShared& shared, HostEvent e);
void emit_refusal_event(HostShared& shared, const std::optional<PeerIdentity>& peer, const SocketAddress& remote,
                        const std::optional<std::string>& viewer_name, const RefusalReason& reason);

}  // namespace ryn::host
