#include "host/host_shared.hpp"

#include <algorithm>

#include "wire/close_codes.hpp"

namespace ryn::host {

HostShared::HostShared(HostConfig cfg, std::shared_ptr<ConsentHandler> handler)
    : config_(std::move(cfg)),
      clock_(config_.clock ? config_.clock : base::real_task_clock()),
      flood_guard_(config_.unknown_device_window, config_.unknown_device_threshold),
      cooldowns_(config_.refusal_cooldown),
      consent_(std::move(handler)),
      policy_(std::make_shared<identity::AccessPolicy>(config_.allowlist, config_.denylist)),
      handshake_slots_(admission::HandshakeSlots::create(config_.max_handshakes, config_.max_handshakes_per_address)),
      seen_devices_(config_.known_devices) {
    limiter_ = config_.limiter ? config_.limiter
                               : admission::AttemptLimiter::create(config_.pin_lock_base, config_.pin_failure_threshold,
                                                        config_.pin_failure_window, clock_->now_fn());
    for (const auto& ip : config_.exempt_ips) limiter_->exempt_address(admission::normalize_address(ip));
    // Every served file operation becomes a host event, offered without waiting, unless whoever
    // built the file service already gave it a way for its events. The registry may outlive this
    // host (it belongs to the sharing run), so it holds the channel weakly.
    if (config_.files && config_.events && !config_.files->event_sender) {
        config_.files->event_sender = [weak = std::weak_ptr<HostEventChannel>(config_.events)](files::host::FileActivity activity) {
            auto events = weak.lock();
            return events && events->try_send(HostEvent{event::FileActivity{std::move(activity)}, 0});
        };
    }
}

bool HostShared::is_known_device(const identity::Fingerprint& fingerprint) const {
    const bool blocked = policy_->denylist().contains(fingerprint);
    if (!blocked && policy_->in_allowlist(fingerprint)) return true;
    std::lock_guard lock(seen_mu_);
    return seen_devices_.contains(fingerprint);
}

void HostShared::remember_device(const identity::Fingerprint& fingerprint) {
    std::lock_guard lock(seen_mu_);
    if (seen_devices_.size() < 4096) seen_devices_.insert(fingerprint);
}

void HostShared::replace_known_devices(identity::FingerprintSet known) {
    std::lock_guard lock(seen_mu_);
    seen_devices_ = std::move(known);
}

void HostShared::register_relay_address(const admission::SocketAddress& relay) {
    const auto canonical = admission::normalize_socket_address(relay);
    limiter_->exempt_address(canonical.address());
    const auto now = clock_->now();
    std::lock_guard lock(relay_mu_);
    // Grants that nobody came through make room after a minute.
    std::erase_if(relay_addresses_, [&](const RelayEntry& e) {
        return !e.used && e.live == 0 && now - e.registered >= std::chrono::seconds(60) && e.address != canonical;
    });
    for (auto& e : relay_addresses_) {
        if (e.address == canonical) {
            e.registered = now;
            return;
        }
    }
    if (relay_addresses_.size() < 8) relay_addresses_.push_back(RelayEntry{canonical, now});
}

bool HostShared::is_relayed_address(const admission::SocketAddress& remote) const {
    const auto canonical = admission::normalize_socket_address(remote);
    std::lock_guard lock(relay_mu_);
    return std::any_of(relay_addresses_.begin(), relay_addresses_.end(),
                       [&](const RelayEntry& e) { return e.address == canonical; });
}

std::size_t HostShared::relay_address_count() const {
    std::lock_guard lock(relay_mu_);
    return relay_addresses_.size();
}

bool HostShared::relayed_connection_began(const admission::SocketAddress& remote) {
    const auto canonical = admission::normalize_socket_address(remote);
    std::lock_guard lock(relay_mu_);
    for (auto& e : relay_addresses_) {
        if (e.address == canonical) {
            ++e.live;
            e.used = true;
            return true;
        }
    }
    return false;
}

void HostShared::relayed_connection_ended(const admission::SocketAddress& remote) {
    const auto canonical = admission::normalize_socket_address(remote);
    std::lock_guard lock(relay_mu_);
    std::erase_if(relay_addresses_, [&](RelayEntry& e) {
        if (e.address != canonical) return false;
        if (e.live > 0) --e.live;
        return e.live == 0;
    });
}

bool HostShared::too_many_report_due(base::Instant now) {
    std::lock_guard lock(too_many_mu_);
    const auto& last = too_many_reported_at_;
    if (last && (now < *last || now - *last < std::chrono::seconds(10))) return false;
    too_many_reported_at_ = now;
    return true;
}

void HostShared::set_endpoint(net::quic::EndpointPtr endpoint) {
    std::lock_guard lock(endpoint_mu_);
    endpoint_ = std::move(endpoint);
}

bool HostShared::disconnect_session(std::optional<std::uint64_t> session_id) {
    auto s = sessions_.active();
    if (!s || (session_id && *session_id != s->session_id)) return false;
    s->set_end_reason_if_unset(SessionEndReason::host_user);
    if (s->connection)
        s->connection->close(wire::close_code::kDisconnectedByHost, wire::close_reason::kDisconnectedByHost);
    return true;
}

void HostShared::disconnect_session_if_blocked() {
    auto s = sessions_.active();
    if (!s || policy_->allows(s->peer.fingerprint)) return;
    close_blocked_connection(*s);
}

void HostShared::stop() {
    stopping_.store(true);
    shutdown_->set(true);
    if (auto s = sessions_.active()) s->set_end_reason_if_unset(SessionEndReason::stopped);
    net::quic::EndpointPtr endpoint;
    {
        std::lock_guard lock(endpoint_mu_);
        endpoint = endpoint_;
    }
    if (endpoint) endpoint->close(wire::close_code::kSharingStopped, wire::close_reason::kSharingStopped);
}

void HostShared::accept_loop_ended() {
    running_->set(false);
    if (!stopping_.load()) shutdown_->set(true);
}

HostShared::TaskTicket::TaskTicket(std::shared_ptr<base::WatchCell<std::size_t>> count) : count_(std::move(count)) {
    count_->modify([](std::size_t& n) { ++n; });
}

HostShared::TaskTicket::~TaskTicket() {
    if (count_) count_->modify([](std::size_t& n) { --n; });
}

HostShared::TaskTicket HostShared::connection_task_started() { return TaskTicket(connection_tasks_); }

asio::awaitable<void> HostShared::connection_tasks_ended() {
    co_await connection_tasks_->wait_for([](std::size_t n) { return n == 0; });
}

asio::awaitable<void> HostShared::send_event(HostEvent e) {
    if (!config_.events) co_return;
    co_await config_.events->send(std::move(e), *clock_);
}

void HostShared::emit_refusal(const std::optional<PeerIdentity>& peer, const admission::SocketAddress& remote,
                              const std::optional<std::string>& viewer_name, const admission::RefusalReason& reason) {
    if (!config_.events) return;
    HostEvent e{event::Refused{peer, remote, viewer_name, reason, is_relayed_address(remote)}, 0};
    config_.events->try_send(std::move(e));
}

}  // namespace ryn::host
