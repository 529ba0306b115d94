// Registrations of hosts, lookups by device number and the introductions they make.

#include <sodium.h>

#include <fmt/format.h>

#include "rendezvous/connection.hpp"
#include "rendezvous/server/codec.hpp"
#include "rendezvous/server/server_impl.hpp"

namespace ryn::rendezvous::server {

using detail::close_reason_text;
using detail::send_to;

namespace {

// The largest `Peer` answer the host's addresses can take part in: the largest session number,
// an IPv6 public address. Local addresses are kept only as far as such an answer still fits.
std::vector<SocketAddress> fitting_local_addresses(std::vector<SocketAddress> addrs, std::size_t cap,
                                                   const identity::Fingerprint& key) {
    if (addrs.size() > cap) addrs.resize(cap);
    const SocketAddress widest(asio::ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 65535);
    while (!addrs.empty() && !encode_rv_event(Peer{~std::uint64_t{0}, key, widest, addrs})) addrs.pop_back();
    return addrs;
}

bool valid_target(const std::string& t) {
    if (t.size() != 9 || t[0] == '0') return false;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

void RendezvousServer::Impl::on_request(const std::shared_ptr<Client>& c, const Ping&) { send_to(c, Pong{c->observed}); }

void RendezvousServer::Impl::on_request(const std::shared_ptr<Client>& c, const Register& r) {
    if (r.version != kRvProtocolVersion) {
        send_to(c, RegisterFailed{RegisterError::Version});
        return;
    }
    // A registration is renewed when the host's addresses change, now and then; one that
    // comes again and again is spending the server's time, and its connection goes.
    const auto now = this->now();
    while (!c->registrations.empty() && now - c->registrations.front() >= std::chrono::minutes(1))
        c->registrations.pop_front();
    if (c->registrations.size() >= options.registrations_per_minute) {
        refused(&ServerCounters::refused_registrations);
        c->conn->close(kRvCloseTooMany, close_reason_text(kRvCloseTooMany));
        return;
    }
    c->registrations.push_back(now);
    // Every lookup answer must still fit in one frame with the addresses kept.
    auto local_addrs = fitting_local_addresses(r.local_addrs, options.max_local_addrs, c->fingerprint);
    // Counted in the summary only: a stranger reconnecting again and again must not write a
    // line each time.
    if (local_addrs.size() < r.local_addrs.size()) refused(&ServerCounters::trimmed_registrations);
    std::unique_lock lock(mutex);
    if (c->registered) {
        c->local_addrs = local_addrs;
        lock.unlock();
        send_to(c, Registered{c->device_id, c->observed});
        return;
    }
    auto it = hosts.find(c->device_id);
    std::shared_ptr<Client> displaced;
    if (it != hosts.end() && it->second != c) {
        if (it->second->fingerprint != c->fingerprint) {
            // Another key whose number collides with this one's: the number stays with its holder.
            lock.unlock();
            send_to(c, RegisterFailed{RegisterError::IdInUse});
            return;
        }
        // The same identity from elsewhere: the latest connection holds the number, the earlier
        // one is told so and waits before it tries again.
        displaced = it->second;
        displaced->registered = false;
        hosts.erase(it);
    }
    if (!displaced && hosts.size() >= options.max_hosts) {
        lock.unlock();
        send_to(c, RegisterFailed{RegisterError::ServerFull});
        return;
    }
    c->registered = true;
    c->local_addrs = std::move(local_addrs);
    hosts[c->device_id] = c;
    lock.unlock();
    if (displaced) displaced->conn->close(kRvCloseSameIdentity, close_reason_text(kRvCloseSameIdentity));
    send_to(c, Registered{c->device_id, c->observed});
}

void RendezvousServer::Impl::on_request(const std::shared_ptr<Client>& c, const Lookup& r) {
    if (r.version != kRvProtocolVersion) {
        send_to(c, LookupFailed{LookupError::Version});
        return;
    }
    const auto now = this->now();
    const IpAddress source = source_of(c->observed.address());
    {
        // One key on many connections, or many keys from one address, share one allowance.
        std::unique_lock lock(mutex);
        if (!lookups_by_key->available(c->fingerprint, now) || !lookups_by_source->available(source, now)) {
            lock.unlock();
            refused(&ServerCounters::refused_lookups);
            send_to(c, LookupFailed{LookupError::RateLimited});
            return;
        }
        lookups_by_key->try_take(c->fingerprint, now);
        lookups_by_source->try_take(source, now);
    }
    if (!valid_target(r.target_id)) {
        send_to(c, LookupFailed{LookupError::Invalid});
        return;
    }
    std::unique_lock lock(mutex);
    auto it = hosts.find(r.target_id);
    if (it == hosts.end()) {
        lock.unlock();
        send_to(c, LookupFailed{LookupError::NotFound});
        return;
    }
    auto host = it->second;
    // Every hit sends the host an `Incoming`: a host is told of a bounded number of lookups
    // by each viewer, by key and by address, so strangers spending their share do not
    // spend anybody else's.
    const std::pair by_key{host->device_id, c->fingerprint};
    const std::pair by_source{host->device_id, source};
    if (!introductions_by_viewer->available(by_key, now) || !introductions_by_source->available(by_source, now)) {
        lock.unlock();
        refused(&ServerCounters::refused_lookups);
        send_to(c, LookupFailed{LookupError::RateLimited});
        return;
    }
    introductions_by_viewer->try_take(by_key, now);
    introductions_by_source->try_take(by_source, now);
    expire_introductions(now);
    std::uint64_t session_id = 0;
    do {
        randombytes_buf(&session_id, sizeof session_id);
    } while (session_id == 0 || introductions.contains(session_id));
    const auto expires = now + options.introduction_lifetime;
    introductions[session_id] = Introduction{c, host, expires};
    introduction_expiry.emplace_back(expires, session_id);
    c->introductions.push_back(session_id);
    auto local = host->local_addrs;
    auto host_addr = host->observed;
    if (reported_host_address) {
        host_addr = *reported_host_address;
        local.clear();
    }
    auto host_key = host->fingerprint;
    if (options.misbehaviour) host_key = options.misbehaviour->host_key_in_answer(host_key);
    lock.unlock();
    auto peer = encode_rv_event(Peer{session_id, host_key, host_addr, local});
    if (!peer) {
        // Registration keeps every answer within a frame; should one still not encode, the
        // viewer gets an answer all the same instead of waiting for one that never comes.
        {
            std::lock_guard relock(mutex);
            drop_introduction(session_id);
            ++totals.unencodable_answers;
        }
        log(fmt::format("arama: {} numarası için yanıt kodlanamadı ({} yerel adres); arayana bulunamadı yanıtı gönderildi",
                        r.target_id, local.size()));
        send_to(c, LookupFailed{LookupError::NotFound});
        return;
    }
    send_to(host, Incoming{session_id, c->fingerprint, c->device_id, c->observed});
    c->out->try_send(asio::error_code{}, std::move(*peer));
}

void RendezvousServer::Impl::expire_introductions(std::chrono::steady_clock::time_point now) {
    while (!introduction_expiry.empty() && introduction_expiry.front().first <= now) {
        drop_introduction(introduction_expiry.front().second);
        introduction_expiry.pop_front();
    }
}

void RendezvousServer::Impl::drop_introduction(std::uint64_t session_id) {
    auto it = introductions.find(session_id);
    if (it == introductions.end()) return;
    if (auto v = it->second.viewer.lock()) std::erase(v->introductions, session_id);
    introductions.erase(it);
}

void RendezvousServer::Impl::forget_locked(const std::shared_ptr<Client>& c) {
    if (c->registered) {
        auto it = hosts.find(c->device_id);
        if (it != hosts.end() && it->second == c) hosts.erase(it);
    }
    for (auto id : c->introductions) introductions.erase(id);
    c->introductions.clear();
    if (connections > 0) --connections;
    c->out->close();
}

}  // namespace ryn::rendezvous::server
