#include "host/host_shared.hpp"
#include "wire/close_codes.hpp"

namespace ryn::host {

bool ActiveSession::set_end_reason_if_unset(SessionEndReason r) {
    std::lock_guard lock(mu_);
    if (end_reason_) return false;
    end_reason_ = r;
    return true;
}

std::optional<SessionEndReason> ActiveSession::take_end_reason() {
    std::lock_guard lock(mu_);
    auto r = end_reason_;
    end_reason_.reset();
    return r;
}

HostShared::HostShared(HostConfig cfg, std::shared_ptr<ConsentHandler> handler)
    : config(std::move(cfg)),
      clock(config.clock ? config.clock : real_task_clock()),
      flood_guard(config.unknown_device_window, config.unknown_device_threshold),
      cooldowns(config.refusal_cooldown),
      consent(std::move(handler)),
      policy(std::make_shared<identity::AccessPolicy>(config.allowlist, config.denylist)),
      handshake_slots(HandshakeSlots::create(config.max_handshakes, config.max_handshakes_per_address)),
      seen_devices(config.known_devices) {
    limiter = config.limiter ? config.limiter
                             : AttemptLimiter::create(config.pin_lock_base, config.pin_failure_threshold,
                                                      config.pin_failure_window, clock->now_fn());
    for (const auto& ip : config.exempt_ips) limiter->exempt_address(normalize_address(ip));
}

bool is_known_device(HostShared& shared, const identity::Fingerprint& fingerprint) {
    const bool blocked = shared.policy->denylist().contains(fingerprint);
    if (!blocked && shared.policy->in_allowlist(fingerprint)) return true;
    std::lock_guard lock(shared.seen_mu);
    return shared.seen_devices.contains(fingerprint);
}

void register_relay_address(HostShared& shared, const SocketAddress& relay) {
    const auto canonical = normalize_socket_address(relay);
    shared.limiter->exempt_address(canonical.address());
    std::lock_guard lock(shared.relay_mu);
    if (shared.relay_addresses.size() < 8) shared.relay_addresses.insert(canonical);
}

bool is_relayed_address(HostShared& shared, const SocketAddress& remote) {
    const auto canonical = normalize_socket_address(remote);
    std::lock_guard lock(shared.relay_mu);
    return shared.relay_addresses.contains(canonical);
}

void clear_session_slot_request(HostShared& shared, std::uint64_t request_id) {
    std::lock_guard lock(shared.busy_mu);
    if (auto* p = std::get_if<BusySlot::Pending>(&shared.busy.state); p && p->request_id == request_id)
        shared.busy.state = BusySlot::Idle{};
}

void clear_session_slot(HostShared& shared, const std::shared_ptr<ActiveSession>& session) {
    std::shared_ptr<ActiveSession> released;
    std::lock_guard lock(shared.busy_mu);
    if (auto* a = std::get_if<BusySlot::Active>(&shared.busy.state); a && a->session == session) {
        released = std::move(a->session);
        shared.busy.state = BusySlot::Idle{};
    }
}

void close_blocked_connection(ActiveSession& session) {
    session.set_end_reason_if_unset(SessionEndReason::blocked);
    if (session.connection)
        session.connection->close(protocol::close_code::kDeviceBlocked, protocol::close_reason::kDeviceBlocked);
}

bool disconnect_session(HostShared& shared, std::optional<std::uint64_t> session_id) {
    std::shared_ptr<ActiveSession> s;
    {
        std::lock_guard lock(shared.busy_mu);
        auto* a = std::get_if<BusySlot::Active>(&shared.busy.state);
        if (!a || (session_id && *session_id != a->session->session_id)) return false;
        s = a->session;
    }
    s->set_end_reason_if_unset(SessionEndReason::host_user);
    if (s->connection)
        s->connection->close(protocol::close_code::kDisconnectedByHost, protocol::close_reason::kDisconnectedByHost);
    return true;
}

void disconnect_session_if_blocked(HostShared& shared) {
    std::shared_ptr<ActiveSession> s;
    {
        std::lock_guard lock(shared.busy_mu);
        auto* a = std::get_if<BusySlot::Active>(&shared.busy.state);
        if (!a || shared.policy->allows(a->session->peer.fingerprint)) return;
        s = a->session;
    }
    close_blocked_connection(*s);
}

void stop_host_shared(HostShared& shared) {
    shared.stopping.store(true);
    shared.shutdown->set(true);
    {
        std::lock_guard lock(shared.busy_mu);
        if (auto* a = std::get_if<BusySlot::Active>(&shared.busy.state))
            a->session->set_end_reason_if_unset(SessionEndReason::stopped);
    }
    if (shared.endpoint)
        shared.endpoint->close(protocol::close_code::kSharingStopped, protocol::close_reason::kSharingStopped);
}

void signal_accept_loop_end(HostShared& shared) {
    shared.running->set(false);
    if (!shared.stopping.load()) shared.shutdown->set(true);
}

asio::awaitable<void> send_host_event(HostShared& shared, HostEvent e) {
    if (!shared.config.events) co_return;
    co_await shared.config.events->send(std::move(e), *shared.clock);
}

void emit_refusal_event(HostShared& shared, const std::optional<PeerIdentity>& peer, const SocketAddress& remote,
                        const std::optional<std::string>& viewer_name, const RefusalReason& reason) {
    if (!shared.config.events) return;
    HostEvent e{event::Refused{peer, remote, viewer_name, reason, is_relayed_address(shared, remote)}, 0};
    shared.config.events->try_send(std::move(e));
}

}  // namespace ryn::host
