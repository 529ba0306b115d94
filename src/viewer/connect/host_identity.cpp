/*
 * Judges the key a host presents against the stored known hosts and keeps that list up to date. A
 * key that needs the user's decision becomes a command error whose prompt details follow
 * find_known_host's verdict. Once a key is accepted, remember_connected_host changes the list in
 * memory, and save_known_hosts writes it out as a separate step. The list lives in the shared
 * settings, so it is read and changed under the settings mutex.
 */
#include "viewer/connect/host_identity.hpp"

#include "base/host_port.hpp"

#include <algorithm>

namespace ryn::viewer::connect {
namespace {

// The device number of a stored entry's key.
std::string device_number_of(const KnownHost& host) {
    // Only the first four fingerprint bytes count, so two different keys can share a number.
    return identity::device_number_from_fingerprint(std::span<const std::uint8_t, 4>(host.fingerprint.data(), 4));
}

// The address a host kept for one reached over the internet: its last address stays (the address
// the internet route saw may be a router's), unless the route went straight to that same machine
// on another port, as after a change of the port sharing listens on.
std::string kept_address(const std::string& last, const SocketAddr& reached, session::ConnectRoute route) {
    if (route != session::ConnectRoute::direct) return last;
    const auto before = base::parse_ip_port(last);
    // Stored port 5000 and reached port 6000 on one IP give the new address; another IP, port 0 or
    // a stored text that does not parse keeps the old one.
    if (before && reached.port != 0 && before->ip == reached.ip && before->port != reached.port) return format_socket_addr(reached);
    return last;
}

}  // namespace

KnownHostCheck find_known_host(const std::vector<KnownHost>& hosts, const std::optional<KnownHost>& matched,
                               const PeerIdentity& presented) {
    // Goes first: a key stored for some other host still counts as changed when the entry matched
    // for this target holds a different one.
    if (matched && matched->fingerprint != presented.fingerprint)
        return {KnownHostCheck::Kind::key_changed, matched};
    for (const auto& h : hosts)
        if (h.fingerprint == presented.fingerprint) return {KnownHostCheck::Kind::trusted, std::nullopt};
    for (const auto& h : hosts) {
        // Same number, different key: the third field marks that the device number is what ties
        // the two.
        if (device_number_of(h) == presented.device_id) return {KnownHostCheck::Kind::key_changed, h, true};
    }
    return {KnownHostCheck::Kind::unknown, std::nullopt};
}

IdentityPrompt identity_prompt_details(const PeerIdentity& presented, const std::optional<SocketAddr>& addr,
                                       const std::optional<KnownHost>& stored) {
    IdentityPrompt p;
    p.device_id = presented.device_id;
    p.fingerprint = presented.fingerprint_hex;
    p.fingerprint_display = presented.fingerprint_display;
    p.addr = addr ? format_socket_addr(*addr) : std::string();
    p.via_internet = !addr.has_value();
    if (stored) {
        auto view = identity::KnownHostView::from_known_host(*stored);
        p.known_fingerprint = view.fingerprint_hex;
        p.known_fingerprint_display = view.fingerprint_display;
        p.known_device_id = view.device_id;
        p.known_host_name = view.host_name;
    }
    return p;
}

CommandError identity_error(std::string kind, std::string message, IdentityPrompt details) {
    CommandError e = new_command_error(std::move(kind), std::move(message));
    e.details = std::move(details);
    return e;
}

void update_known_host(std::vector<KnownHost>& hosts, const identity::Fingerprint& fingerprint, const std::string& last_addr,
                       const std::optional<std::string>& host_name) {
    // The user accepted this key for the host of its device number: an older key of that number goes.
    const KnownHost entry{fingerprint, last_addr, host_name};
    const std::string number = device_number_of(entry);
    // Removes the key's own entry too, so the insert below moves it to the front and does not
    // duplicate it.
    std::erase_if(hosts, [&](const KnownHost& h) { return h.fingerprint == fingerprint || device_number_of(h) == number; });
    // An address belongs to one entry: a former holder keeps its key and name but loses the
    // address.
    if (!last_addr.empty())
        for (auto& h : hosts)
            if (h.last_addr == last_addr) h.last_addr.clear();
    hosts.insert(hosts.begin(), entry);
    // New entries go in front, so the cut falls on those remembered longest ago.
    if (hosts.size() > kMaxKnownHosts) hosts.resize(kMaxKnownHosts);
}

std::string identity_changed_detail(const std::optional<SocketAddr>& addr) {
    std::string place = addr ? format_socket_addr(*addr) : std::string("internet üzerinden");
    return place + " · karşı bilgisayarın kimliği kayıtlı olandan farklı; bağlanılmadı";
}

std::string connected_route_description(bool via_internet, session::ConnectRoute route, const std::string& addr_text) {
    if (!via_internet) return addr_text;
    switch (route) {
        case session::ConnectRoute::local: return "cihaz numarasıyla · aynı yerel ağ · " + addr_text;
        case session::ConnectRoute::relay: return "internet üzerinden · aktarıcı ile";
        // Leaves the switch for the return below, which also covers a value outside the enum.
        case session::ConnectRoute::direct: break;
    }
    return "internet üzerinden · doğrudan · " + addr_text;
}

std::vector<KnownHost> known_hosts_copy(ViewerState& state) {
    auto& s = state.host().settings();
    std::lock_guard lock(s.settings_mutex());
    // The copy is made before the lock is released, so callers may loop over it without the mutex.
    return s.settings().known_hosts;
}

// Each path yields an error: whatever is not a changed key, a trusted result included, comes back
// as unknown_host, so call it only for a presented key that has not been accepted.
CommandError check_host_identity(ViewerState& state, const std::optional<KnownHost>& matched,
                                 const identity::PeerIdentity& presented, const std::optional<SocketAddr>& addr) {
    auto found = find_known_host(known_hosts_copy(state), matched, presented);
    if (found.kind == KnownHostCheck::Kind::key_changed) {
        state.host().audit_insert(AuditRow{"kimlik_degisti", "viewer", presented.device_id, presented.fingerprint_display,
                                         identity_changed_detail(addr)});
        auto details = identity_prompt_details(presented, addr, found.entry);
        details.device_id_shared_with_known_host = found.device_id_shared;
        return identity_error("host_key_changed", std::string(kHostKeyChangedText), std::move(details));
    }
    return identity_error("unknown_host", std::string(kUnknownHostText), identity_prompt_details(presented, addr, std::nullopt));
}

void remember_connected_host(ViewerState& state, const ReachedHost& host, session::ConnectRoute route) {
    std::optional<std::string> name;
    if (!host.host_name.empty()) name = host.host_name;
    auto& s = state.host().settings();
    std::lock_guard lock(s.settings_mutex());
    auto& hosts = s.settings().known_hosts;
    if (!host.via_internet || route == session::ConnectRoute::local) {
        // The name is stored as given here, so an empty one clears what the entry had;
        // remember_trusted_host fills it in beforehand. The internet branch below looks up the
        // stored name itself.
        update_known_host(hosts, host.fingerprint, format_socket_addr(host.addr), name);
    } else {
        // For a key not yet stored the loop finds nothing and `last` stays empty, so the new entry
        // has no address.
        std::string last;
        std::optional<std::string> keep_name = name;
        for (const auto& h : hosts) {
            if (h.fingerprint == host.fingerprint) {
                last = kept_address(h.last_addr, host.addr, route);
                if (!keep_name) keep_name = h.host_name;
                break;
            }
        }
        update_known_host(hosts, host.fingerprint, last, keep_name);
    }
}

void record_viewer_connected(ViewerState& state, const ViewerSessionInfo& info, session::ConnectRoute route) {
    state.host().audit_insert(AuditRow{"baglanti_kuruldu", "viewer", info.host_device_id, info.host_fingerprint_display,
                                     connected_route_description(info.via_internet, route, info.addr) + " (" +
                                         info.host_name + ")"});
    // save_known_hosts locks the settings mutex itself, so it is called here without holding it.
    save_known_hosts(state);
}

void save_known_hosts(ViewerState& state) {
    auto& s = state.host().settings();
    std::lock_guard lock(s.settings_mutex());
    // The known host stays in memory for this run when its file cannot be written.
    if (auto saved = s.save_settings(s.settings()); !saved) s.log_line("uygulama.log", "ayarlar kaydedilemedi: " + saved.error());
}

}  // namespace ryn::viewer::connect
