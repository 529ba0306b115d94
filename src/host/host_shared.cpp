#include "host/host_shared.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/race.hpp"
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
    if (auto s = sessions_.active())
        s->set_end_reason_if_unset(restart_follows_.load() ? SessionEndReason::restarted : SessionEndReason::stopped);
    net::quic::EndpointPtr endpoint;
    {
        std::lock_guard lock(endpoint_mu_);
        endpoint = endpoint_;
    }
    if (endpoint)
        endpoint->close(wire::close_code::kSharingStopped, restart_follows_.load() ? wire::close_reason::kSharingRestarted
                                                                                  : wire::close_reason::kSharingStopped);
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

namespace {
constexpr auto kRefusalSumWindow = std::chrono::seconds(10);
// Beyond this many sources in one window, new sources share one sum.
constexpr std::size_t kMaxRefusalSums = 1024;
}  // namespace

void HostShared::emit_refusal(const std::optional<PeerIdentity>& peer, const admission::SocketAddress& remote,
                              const std::optional<std::string>& viewer_name, const admission::RefusalReason& reason) {
    if (!config_.events) return;
    const bool relayed = is_relayed_address(remote);
    event::Refused refused{peer, remote, viewer_name, reason, relayed, 1};
    std::vector<event::Refused> out;
    if (std::holds_alternative<admission::refusal::PinFailed>(reason) ||
        std::holds_alternative<admission::refusal::PinLocked>(reason)) {
        out.push_back(std::move(refused));
    } else {
        const auto now = clock_->now();
        RefusalKey key{relayed ? admission::relayed_source(remote)
                               : admission::direct_source(admission::normalize_address(remote.address())),
                       reason.index()};
        std::lock_guard lock(refusal_sums_mu_);
        collect_due_refusals(now, false, out);
        if (!refusal_sums_.contains(key) && refusal_sums_.size() >= kMaxRefusalSums)
            key.source = admission::SlotSource{};  // the sum of every source past the bound
        auto it = refusal_sums_.find(key);
        if (it == refusal_sums_.end()) {
            refusal_sums_.emplace(key, RefusalSum{now, 0, refused});
            out.push_back(std::move(refused));
        } else {
            ++it->second.pending;
            it->second.last = std::move(refused);
        }
    }
    for (auto& e : out) config_.events->try_send(HostEvent{std::move(e), 0});
}

void HostShared::collect_due_refusals(base::Instant now, bool all, std::vector<event::Refused>& out) {
    for (auto it = refusal_sums_.begin(); it != refusal_sums_.end();) {
        RefusalSum& sum = it->second;
        const bool window_over = now < sum.window_start || now - sum.window_start >= kRefusalSumWindow;
        if (!all && !window_over) {
            ++it;
            continue;
        }
        if (sum.pending == 0) {
            it = refusal_sums_.erase(it);
            continue;
        }
        event::Refused report = sum.last;
        report.count = sum.pending;
        out.push_back(std::move(report));
        sum.pending = 0;
        sum.window_start = now;
        ++it;
    }
}

void HostShared::report_summed_refusals(bool all) {
    if (!config_.events) return;
    std::vector<event::Refused> out;
    {
        std::lock_guard lock(refusal_sums_mu_);
        collect_due_refusals(clock_->now(), all, out);
    }
    for (auto& e : out) config_.events->try_send(HostEvent{std::move(e), 0});
}

asio::awaitable<void> HostShared::report_refusals_periodically(std::shared_ptr<HostShared> shared) {
    using namespace asio::experimental::awaitable_operators;
    auto stop = shared->shutdown_;
    auto& clock = *shared->clock_;
    while (!stop->get()) {
        const auto until = clock.now() + std::chrono::duration_cast<base::Instant::duration>(kRefusalSumWindow);
        // Both waits are cancellable: whichever loses ends with the race. (The waits are made
        // outside the co_await expression: g++ 12 destroys some temporaries inside one twice.)
        auto wait = [stop, &clock, until]() -> asio::awaitable<void> {
            auto stopped = stop->wait_for([](bool v) { return v; });
            auto slept = clock.sleep_until(until);
            (void)co_await (std::move(stopped) || std::move(slept));
        };
        co_await base::race_on_strand<void>(std::move(wait));
        shared->report_summed_refusals(stop->get());
    }
}

}  // namespace ryn::host
