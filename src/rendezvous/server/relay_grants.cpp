// Relay requests: the limits on them, the grants, and relays ending with their parties.

#include "rendezvous/server/server_impl.hpp"

namespace ryn::rendezvous::server {

using detail::send_to;

void RendezvousServer::Impl::on_request(const std::shared_ptr<Client>& c, const RelayRequest& r) {
    auto refuse = [&](RelayError e) { send_to(c, RelayUnavailable{r.session_id, e}); };
    std::unique_lock lock(mutex);
    auto it = introductions.find(r.session_id);
    if (it == introductions.end() || it->second.viewer.lock() != c || it->second.expires <= now()) {
        lock.unlock();
        refuse(RelayError::UnknownSession);
        return;
    }
    // One introduction, one relay: asking again cannot pile up grants that hold places.
    if (it->second.relayed) {
        lock.unlock();
        refused(&ServerCounters::refused_relays);
        refuse(RelayError::UnknownSession);
        return;
    }
    if (!options.relay_enabled || relay == nullptr) {
        lock.unlock();
        refuse(RelayError::Disabled);
        return;
    }
    auto host = it->second.host.lock();
    if (!host || !host->registered || host->conn->close_reason()) {
        lock.unlock();
        refuse(RelayError::PeerGone);
        return;
    }
    const IpAddress viewer_ip = plain_address(c->observed.address());
    if (host_relays_full(host) || viewer_relays_full(c->fingerprint, viewer_ip))
        reclaim_quiet_relays(host, c->fingerprint, viewer_ip);
    if (host_relays_full(host)) {
        lock.unlock();
        refused(&ServerCounters::refused_relays);
        refuse(RelayError::PeerBusy);
        return;
    }
    // One viewer, by key or by address, cannot take the relay's table for itself.
    if (viewer_relays_full(c->fingerprint, viewer_ip)) {
        lock.unlock();
        refused(&ServerCounters::refused_relays);
        refuse(RelayError::Full);
        return;
    }
    // Each side's token counts only from the address its control connection comes from.
    const IpAddress host_ip = plain_address(host->observed.address());
    it->second.relayed = true;
    lock.unlock();
    auto opened = relay->open(host_ip, viewer_ip);
    if (!opened) {
        // Not granted: the introduction is still good for asking again.
        lock.lock();
        if (auto again = introductions.find(r.session_id); again != introductions.end()) again->second.relayed = false;
        lock.unlock();
        if (opened.error() == RelayError::Full) refused(&ServerCounters::refused_relays);
        refuse(opened.error());
        return;
    }
    lock.lock();
    ++relays_by_viewer[c->fingerprint];
    relays_by_source->add(viewer_ip);
    relays[opened->relay_id] = RelayUse{host, c, c->fingerprint, viewer_ip};
    lock.unlock();
    send_to(host, RelayGrant{r.session_id, opened->port, opened->host_token});
    send_to(c, RelayGrant{r.session_id, opened->port, opened->viewer_token});
}

bool RendezvousServer::Impl::host_relays_full(const std::shared_ptr<Client>& host) const {
    std::size_t primed = 0;
    for (const auto& [id, use] : relays) {
        if (use.host.lock() == host && relay->primed(id)) ++primed;
    }
    return primed >= options.max_relays_per_host;
}

bool RendezvousServer::Impl::viewer_relays_full(const identity::Fingerprint& viewer_key, const IpAddress& viewer_ip) const {
    const auto by_key = relays_by_viewer.find(viewer_key);
    return (by_key != relays_by_viewer.end() && by_key->second >= options.max_relays_per_viewer) ||
           relays_by_source->full(viewer_ip);
}

void RendezvousServer::Impl::reclaim_quiet_relays(const std::shared_ptr<Client>& host, const identity::Fingerprint& viewer_key,
                                                  const IpAddress& viewer_ip) {
    if (relay == nullptr) return;
    for (auto it = relays.begin(); it != relays.end();) {
        const auto next = std::next(it);
        const bool shares = it->second.host.lock() == host || it->second.viewer_key == viewer_key ||
                            source_of(it->second.viewer_ip) == source_of(viewer_ip);
        const auto quiet = shares ? relay->quiet_for(it->first) : std::nullopt;
        if (quiet && *quiet >= options.relay_reclaim_quiet) {
            const auto id = it->first;
            drop_relay_use(it);
            relay->close(id);
            ++totals.reclaimed_relays;
        }
        it = next;
    }
}

void RendezvousServer::Impl::drop_relay_use(std::map<std::uint64_t, RelayUse>::iterator it) {
    if (auto k = relays_by_viewer.find(it->second.viewer_key); k != relays_by_viewer.end() && --k->second == 0)
        relays_by_viewer.erase(k);
    relays_by_source->remove(it->second.viewer_ip);
    relays.erase(it);
}

void RendezvousServer::Impl::relay_closed(std::uint64_t relay_id) {
    std::lock_guard lock(mutex);
    auto it = relays.find(relay_id);
    if (it == relays.end()) return;
    drop_relay_use(it);
}

void RendezvousServer::Impl::forget(const std::shared_ptr<Client>& c) {
    std::vector<std::uint64_t> closing;
    {
        std::lock_guard lock(mutex);
        // A relay ends with its host's control connection. The viewer's ends once the
        // viewer has reached the host (it hangs up then, and the connection runs on through
        // the relay until it goes quiet); before that, the relay goes with it.
        for (auto it = relays.begin(); it != relays.end();) {
            const auto next = std::next(it);
            const auto host = it->second.host.lock();
            const auto viewer = it->second.viewer.lock();
            const bool host_gone = !host || host == c;
            const bool viewer_left_early = (!viewer || viewer == c) && relay && !relay->carried_both_ways(it->first);
            if (host_gone || viewer_left_early) {
                closing.push_back(it->first);
                drop_relay_use(it);
            }
            it = next;
        }
        forget_locked(c);
    }
    for (auto id : closing) {
        if (relay) relay->close(id);
    }
}

}  // namespace ryn::rendezvous::server
