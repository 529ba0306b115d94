/*
 * Turns the host's rendezvous setting, sharing flag and registration state into the status the
 * user reads, and gathers this computer's IPv4 addresses. The status is decided by early returns
 * that run from the most basic obstacle to the most specific, so each test can rely on the earlier
 * ones having failed. The address list is built in two stages: the system's interface list is
 * copied into plain entries, and a second function that makes no system call filters, sorts and
 * deduplicates them.
 */
#include "rendezvous/reachability.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/host_port.hpp"
#include "rendezvous/failures.hpp"

namespace ryn::rendezvous {

InternetState build_internet_state(const RendezvousSetting& setting, bool sharing_running,
                                   const std::optional<RegistrationState>& registration) {
    using K = RendezvousSetting::Kind;
    if (setting.kind == K::Off) {
        return {"off", "disabled", "İnternet üzerinden bağlantı Ayarlar'dan kapatılmış.", std::nullopt, false};
    }
    if (setting.kind == K::NotConfigured) {
        return {"off", "not_configured",
                "İnternet bağlantısı henüz yapılandırılmadı. Şimdilik yalnızca aynı ağdaki bilgisayarlara adresle "
                "bağlanılabilir.",
                std::nullopt, false};
    }
    if (!sharing_running) {
        return {"off", "host_stopped", "Paylaşımı açtığınızda bu bilgisayara internetten cihaz numarasıyla ulaşılabilir.",
                std::nullopt, true};
    }
    using R = RegistrationState::Kind;
    // Sharing is known to be on here, so no published state yet, or Stopped, reads as connecting
    // and not as off.
    if (!registration || registration->kind == R::Stopped || registration->kind == R::Connecting) {
        return {"connecting", std::nullopt, "İnternet sunucusuna bağlanılıyor…", std::nullopt, true};
    }
    if (registration->kind == R::Registered) {
        const auto& a = registration->public_addr;
        return {"registered", std::nullopt, "Bu bilgisayara internetten cihaz numarasıyla ulaşılabilir.", base::host_port_text(a),
                true};
    }
    // Only Failed is left. Its text is the user message and the reason code is derived from that
    // text, so rewording such a message can change the code.
    auto mapped = rv_code_from_message(registration->text);
    return {"offline", std::move(mapped.code),
            "Bu bilgisayara şu anda internetten ulaşılamıyor. " + name_server(mapped.message, registration->server),
            std::nullopt, true};
}

std::vector<LocalAddress> local_addresses_from(const std::vector<InterfaceEntry>& entries) {
    std::vector<LocalAddress> out;
    for (const auto& e : entries) {
        if (!e.up || e.loopback || !e.address || !e.address->is_v4()) continue;
        const auto v = e.address->to_v4().to_uint();
        if (v == 0 || (v >> 16) == 0xA9FE || (v >> 24) == 0x7F) continue;
        out.push_back({e.address->to_string(), e.name});
    }
    std::stable_sort(out.begin(), out.end(), [](const LocalAddress& a, const LocalAddress& b) { return a.ip < b.ip; });
    out.erase(std::unique(out.begin(), out.end(), [](const LocalAddress& a, const LocalAddress& b) { return a.ip == b.ip; }),
              out.end());
    return out;
}

std::vector<LocalAddress> list_local_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceEntry> entries;
    std::size_t walked = 0;
    for (auto* i = list; i != nullptr && walked < 4096; i = i->ifa_next, ++walked) {
        InterfaceEntry e;
        e.name = i->ifa_name ? std::string(i->ifa_name, ::strnlen(i->ifa_name, 256)) : std::string();
        e.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
        e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        // An entry with no address, or one of another family, keeps an empty address and is
        // dropped by the filter.
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            e.address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        }
        entries.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return local_addresses_from(entries);
}

}  // namespace ryn::rendezvous
