#pragma once
// The running host's configuration and its shared record.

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
#include "host/session_registry.hpp"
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
    admission::SocketAddress remote;
    std::optional<std::string> viewer_name;
    std::uint64_t request_id = 0;
    bool relayed = false;
};

// The application's consent prompt.
class ConsentHandler {
public:
    virtual ~ConsentHandler() = default;
    // Shows the request; the returned receiver later yields 0 (approve) or 1 (deny).
    virtual admission::ConsentReceiver request(const ConsentQuery& query) = 0;
    // The engine closed a request that the user did not deny.
    virtual void closed(std::uint64_t request_id, ConsentOutcome outcome) = 0;
};

struct HostConfig {
    std::string host_name;
    std::optional<identity::PinHash> pin_hash;
    std::optional<RendezvousConfig> rendezvous;
    // Only for tests: a task in place of the rendezvous client's registration.
    RegistrationTask registration;
    base::Duration consent_timeout = 60s;
    base::Duration pin_lock_base = 60s;
    base::Duration handshake_deadline = 10s;
    base::Duration pin_failure_window = 60s;
    base::Duration refusal_cooldown = 10s;
    base::Duration unknown_device_window = 600s;
    admission::SocketAddress bind_addr{asio::ip::address_v4::any(), 47624};
    identity::FingerprintSet denylist;
    std::set<admission::IpAddress> exempt_ips;
    identity::FingerprintSet known_devices;
    std::optional<identity::FingerprintSet> allowlist;
    std::shared_ptr<media::source::VideoSource> video;
    std::shared_ptr<session::InputSink> input_tx;
    std::shared_ptr<HostEventChannel> events;
    std::uint64_t max_handshakes = 32;
    std::uint64_t max_handshakes_per_address = 4;
    std::shared_ptr<admission::AttemptLimiter> limiter;
    std::shared_ptr<session::InputStatusWatch> input_status;
    std::uint32_t pin_failure_threshold = 10;
    std::uint32_t unknown_device_threshold = 5;
    // The clock of every timed rule and wait of the host; the steady clock when absent.
    std::shared_ptr<base::TaskClock> clock;
    // The file service of this sharing run; absent while file sharing is off. The engine sends
    // its file events into `events`.
    std::shared_ptr<files::host::TransferRegistry> files;
};

// The running host's shared record: its configuration, the state of the admission rules, the
// busy place, the devices seen and the relay addresses, the count of running connection tasks,
// and the operations that end a session or the whole host from outside. Every part is reached
// through a method, so each keeps its own lock.
class HostShared {
public:
    HostShared(HostConfig cfg, std::shared_ptr<ConsentHandler> handler);
    HostShared(const HostShared&) = delete;
    HostShared& operator=(const HostShared&) = delete;

    const HostConfig& config() const { return config_; }
    base::TaskClock& clock() const { return *clock_; }
    const std::shared_ptr<base::TaskClock>& clock_ptr() const { return clock_; }
    identity::AccessPolicy& policy() const { return *policy_; }
    const std::shared_ptr<identity::AccessPolicy>& policy_ptr() const { return policy_; }
    admission::AttemptLimiter& limiter() const { return *limiter_; }
    admission::HandshakeSlots& handshake_slots() const { return *handshake_slots_; }
    admission::Cooldowns& cooldowns() { return cooldowns_; }
    admission::FloodGuard& flood_guard() { return flood_guard_; }
    // The application's consent prompt; null when there is none (every request times out).
    ConsentHandler* consent() const { return consent_.get(); }
    // At most two access-code derivations of unknown devices at a time, and one of known devices
    // beside them: the owner's device never waits behind strangers' codes.
    base::AsyncSemaphore& access_code_checks(bool known) { return known ? known_access_code_checks_ : access_code_checks_; }
    SessionRegistry& sessions() { return sessions_; }

    // Raised for every attempt from a registered relay; the registration watches it.
    const std::shared_ptr<base::WatchCell<std::uint64_t>>& relay_activity() const { return relay_activity_; }
    // Set when sharing stops or the accept loop ends.
    const std::shared_ptr<base::WatchCell<bool>>& shutdown_signal() const { return shutdown_; }
    // True while the accept loop runs.
    const std::shared_ptr<base::WatchCell<bool>>& running() const { return running_; }

    // A device on the allow list and not blocked, or one admitted before (at most 4096 are kept).
    bool is_known_device(const identity::Fingerprint& fingerprint) const;
    void remember_device(const identity::Fingerprint& fingerprint);
    // The settings' known devices changed while sharing runs: the set is replaced whole.
    void replace_known_devices(identity::FingerprintSet known);

    // At most 8 relay addresses are kept; a relay's address is exempt from per-address limits.
    // An address leaves the set when the relayed connections through it have all ended, or, when
    // none came through it, once it is 60 s old and room is needed.
    void register_relay_address(const admission::SocketAddress& relay);
    bool is_relayed_address(const admission::SocketAddress& remote) const;
    std::size_t relay_address_count() const;
    // A connection from a relay address began (true) or ended.
    bool relayed_connection_began(const admission::SocketAddress& remote);
    void relayed_connection_ended(const admission::SocketAddress& remote);

    // Consent request numbers start at 1: the application treats a request number whose low
    // bits are 0 as stale.
    std::uint64_t next_request_id() { return next_request_id_.fetch_add(1); }

    void set_endpoint(net::quic::EndpointPtr endpoint);

    // The user's disconnect: closes the active session (if it has that number) with 11; false
    // when there was none.
    bool disconnect_session(std::optional<std::uint64_t> session_id);
    // Closes the active session with 13 when its device is no longer admitted.
    void disconnect_session_if_blocked();
    // Sets stopping and the shutdown signal, marks an active session as stopped, and closes every
    // connection with 12: "paylasim durduruldu", or after restart_follows() the restart's reason.
    void stop();
    // The coming stop is a restart with new settings: the viewers are told so.
    void restart_follows() { restart_follows_.store(true); }
    bool stopping() const { return stopping_.load(); }
    void accept_loop_ended();

    // Held by each connection task for its whole life, so a stopping host can wait for them all.
    class TaskTicket {
    public:
        explicit TaskTicket(std::shared_ptr<base::WatchCell<std::size_t>> count);
        TaskTicket(TaskTicket&& other) noexcept = default;
        TaskTicket& operator=(TaskTicket&&) = delete;
        ~TaskTicket();

    private:
        std::shared_ptr<base::WatchCell<std::size_t>> count_;
    };
    TaskTicket connection_task_started();
    // Returns once no connection task runs.
    asio::awaitable<void> connection_tasks_ended();

    asio::awaitable<void> send_event(HostEvent e);
    // Offers a refusal event without waiting. Refusals of one source (an address, an IPv6 /64, a
    // relayed session) for one reason are summed: the first goes out at once, those of the next
    // 10 s are counted and reported together (by the next refusal after them, or by
    // report_summed_refusals). Access-code refusals go out one by one: each can carry a lock.
    void emit_refusal(const std::optional<PeerIdentity>& peer, const admission::SocketAddress& remote,
                      const std::optional<std::string>& viewer_name, const admission::RefusalReason& reason);
    // Reports the sums whose 10 s have passed; `all` reports every sum (the host is stopping).
    void report_summed_refusals(bool all = false);
    // Runs until the host stops, reporting the summed refusals every 10 s and once more at the end.
    static asio::awaitable<void> report_refusals_periodically(std::shared_ptr<HostShared> shared);

private:
    HostConfig config_;
    std::shared_ptr<base::TaskClock> clock_;
    admission::FloodGuard flood_guard_;
    admission::Cooldowns cooldowns_;
    std::shared_ptr<ConsentHandler> consent_;
    std::shared_ptr<identity::AccessPolicy> policy_;
    std::shared_ptr<admission::AttemptLimiter> limiter_;
    std::shared_ptr<admission::HandshakeSlots> handshake_slots_;
    std::shared_ptr<base::WatchCell<std::uint64_t>> relay_activity_ = base::WatchCell<std::uint64_t>::create(0);
    std::shared_ptr<base::WatchCell<bool>> shutdown_ = base::WatchCell<bool>::create(false);
    std::shared_ptr<base::WatchCell<bool>> running_ = base::WatchCell<bool>::create(true);
    std::shared_ptr<base::WatchCell<std::size_t>> connection_tasks_ = base::WatchCell<std::size_t>::create(0);
    SessionRegistry sessions_;
    base::AsyncSemaphore access_code_checks_{2};
    base::AsyncSemaphore known_access_code_checks_{1};
    std::atomic<std::uint64_t> next_request_id_{1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> restart_follows_{false};

    mutable std::mutex seen_mu_;
    identity::FingerprintSet seen_devices_;
    struct RelayEntry {
        admission::SocketAddress address;
        base::Instant registered;
        std::size_t live = 0;  // relayed connections running now
        bool used = false;     // at least one came through
    };
    mutable std::mutex relay_mu_;
    std::vector<RelayEntry> relay_addresses_;
    struct RefusalSum {
        base::Instant window_start;
        std::uint64_t pending = 0;  // refusals since the last report
        event::Refused last;        // the latest of them, reported with their count
    };
    struct RefusalKey {
        admission::SlotSource source;
        std::size_t reason = 0;
        bool operator==(const RefusalKey&) const = default;
    };
    struct RefusalKeyHash {
        std::size_t operator()(const RefusalKey& k) const noexcept { return admission::SlotSourceHash{}(k.source) ^ k.reason; }
    };
    void collect_due_refusals(base::Instant now, bool all, std::vector<event::Refused>& out);
    std::mutex refusal_sums_mu_;
    std::unordered_map<RefusalKey, RefusalSum, RefusalKeyHash> refusal_sums_;
    std::mutex endpoint_mu_;
    net::quic::EndpointPtr endpoint_;
};

}  // namespace ryn::host
