/*
 * Checks how the setting, the sharing flag and the registration become the one state shown to the
 * user, and how a list of network interfaces becomes the addresses offered for the local network.
 * Both are tested with fixed input and whole-value comparison, without a server or a running
 * registration. Only the last loop reads the interfaces of the machine the test runs on.
 */
#include "rendezvous/reachability.hpp"

#include <gtest/gtest.h>

namespace ryn::rendezvous {
namespace {

using K = RendezvousSetting::Kind;
using R = RegistrationState::Kind;

// The rows follow the order of precedence: the setting decides first, then whether sharing runs,
// and only then the registration. The first row passes a live registration along with the setting
// off to show that the registration does not win.
TEST(RendezvousReachability, StateByRows) {
    const RendezvousSetting off{K::Off, std::nullopt};
    const RendezvousSetting not_configured{K::NotConfigured, std::nullopt};
    const RendezvousSetting configured{K::Configured, RendezvousConfig{"a:1", {}}};
    const RegistrationState registered_v6{R::Registered, {asio::ip::make_address("2001:db8::7"), 47624}, {}};
    // Taken from the wire code rather than written out, because the failed rows depend on the text
    // matching that sentence exactly.
    const std::string unreachable(wire::rv_error_sentence(wire::RvErrorKind::Unreachable));
    struct Case {
        const char* what;
        RendezvousSetting setting;
        bool running;
        std::optional<RegistrationState> reg;
        InternetState expected;
    };
    // A failed registration gets its code from its text: the known sentence gives rv_unreachable,
    // an empty text is treated as that same sentence, and an unknown one is appended unchanged
    // under rv_offline. The last field is true just in the rows whose setting is Configured, even
    // when sharing is stopped.
    const Case cases[] = {
        {"off while still registered", off, true, registered_v6,
         {"off", "disabled", "İnternet üzerinden bağlantı Ayarlar'dan kapatılmış.", std::nullopt, false}},
        {"not configured", not_configured, true, std::nullopt,
         {"off", "not_configured",
          "İnternet bağlantısı henüz yapılandırılmadı. Şimdilik yalnızca aynı ağdaki bilgisayarlara adresle "
          "bağlanılabilir.",
          std::nullopt, false}},
        {"sharing stopped", configured, false, std::nullopt,
         {"off", "host_stopped", "Paylaşımı açtığınızda bu bilgisayara internetten cihaz numarasıyla ulaşılabilir.",
          std::nullopt, true}},
        {"nothing yet", configured, true, std::nullopt,
         {"connecting", std::nullopt, "İnternet sunucusuna bağlanılıyor…", std::nullopt, true}},
        {"registered over IPv6", configured, true, registered_v6,
         {"registered", std::nullopt, "Bu bilgisayara internetten cihaz numarasıyla ulaşılabilir.",
          "[2001:db8::7]:47624", true}},
        {"failed, known text", configured, true, RegistrationState{R::Failed, {}, unreachable},
         {"offline", "rv_unreachable", "Bu bilgisayara şu anda internetten ulaşılamıyor. " + unreachable, std::nullopt,
          true}},
        {"failed, empty text", configured, true, RegistrationState{R::Failed, {}, ""},
         {"offline", "rv_unreachable", "Bu bilgisayara şu anda internetten ulaşılamıyor. " + unreachable, std::nullopt,
          true}},
        {"failed, other text", configured, true, RegistrationState{R::Failed, {}, "başka"},
         {"offline", "rv_offline", "Bu bilgisayara şu anda internetten ulaşılamıyor. başka", std::nullopt, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_internet_state(c.setting, c.running, c.reg), c.expected) << c.what;
}

TEST(RendezvousReachability, LocalAddressesInTextOrderOnceEach) {
    auto ip = [](const char* s) { return std::optional<asio::ip::address>(asio::ip::make_address(s)); };
    // Each entry that must be dropped fails for a reason of its own: down, loopback, link-local
    // 169.254, the zero address, IPv6, or no address. The entry named dup repeats the address of
    // eth1.
    const std::vector<InterfaceEntry> entries = {
        {"eth0", true, false, ip("10.0.0.10")},   {"eth1", true, false, ip("10.0.0.9")},
        {"wlan0", true, false, ip("192.168.1.2")}, {"dup", true, false, ip("10.0.0.9")},
        {"down", false, false, ip("10.9.9.9")},    {"lo", true, true, ip("127.0.0.1")},
        {"auto", true, false, ip("169.254.3.4")},  {"zero", true, false, ip("0.0.0.0")},
        {"v6", true, false, ip("fe80::1")},        {"noaddr", true, false, std::nullopt},
    };
    const std::vector<LocalAddress> expected = {{"10.0.0.10", "eth0"}, {"10.0.0.9", "eth1"}, {"192.168.1.2", "wlan0"}};
    EXPECT_EQ(local_addresses_from(entries), expected);
    // The result depends on the machine, so only the absence of loopback is checked; a machine
    // with no addresses passes too.
    for (const auto& a : list_local_addresses()) EXPECT_NE(a.ip.rfind("127.", 0), 0u) << a.ip;
}

}  // namespace
}  // namespace ryn::rendezvous
