#include <gtest/gtest.h>

#include "base/host_port.hpp"
#include "net/quic/types.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/run_coro.hpp"
#include "viewer/connect/host_identity.hpp"
#include "viewer/connect/open_connection.hpp"
#include "viewer/session/close_watch.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer::connect {
namespace {

identity::Fingerprint fp(std::uint8_t first, std::uint8_t fill = 0) {
    identity::Fingerprint f{};
    f.fill(fill);
    f[0] = first;
    f[1] = f[2] = f[3] = 0;  // the device number depends on the first four bytes only
    return f;
}
std::string hex(const identity::Fingerprint& f) { return identity::encode_hex_lower(f); }
PeerIdentity peer(const identity::Fingerprint& f) { return PeerIdentity::from_fingerprint(f); }

TEST(FindKnownHost, MatchedEntryWithAnotherKeyIsAChangedKey) {
    std::vector<KnownHost> hosts{{fp(1), "10.0.0.5:47624", "ofis"}, {fp(2), "", std::nullopt}};
    auto r = find_known_host(hosts, hosts[0], peer(fp(2)));  // listed, but under another entry
    EXPECT_EQ(r.kind, KnownHostCheck::Kind::key_changed);
    EXPECT_EQ(r.entry->host_name, "ofis");
    EXPECT_EQ(find_known_host(hosts, std::nullopt, peer(fp(2))).kind, KnownHostCheck::Kind::trusted);
    EXPECT_EQ(find_known_host(hosts, std::nullopt, peer(fp(3))).kind, KnownHostCheck::Kind::unknown);
}

TEST(FindKnownHost, KeysSharingTheDeviceNumberDifferingLaterAreAChangedKey) {
    // The stored and the presented key agree on their first four bytes (the device number) and
    // differ only further on, down to the last byte alone: the whole key decides.
    const auto stored = fp(7, 0x11);
    for (std::size_t at : {std::size_t{4}, std::size_t{16}, std::size_t{31}}) {
        auto presented = stored;
        presented[at] ^= 0x01;
        ASSERT_EQ(peer(stored).device_id, peer(presented).device_id);
        std::vector<KnownHost> hosts{{stored, "10.0.0.5:47624", "ofis"}};
        auto r = find_known_host(hosts, hosts[0], peer(presented));
        EXPECT_EQ(r.kind, KnownHostCheck::Kind::key_changed) << "byte " << at;
        ASSERT_TRUE(r.entry) << "byte " << at;
        EXPECT_EQ(r.entry->fingerprint, stored);
        // Found as the matched entry, by the whole key, not by the number the two share.
        EXPECT_FALSE(r.device_id_shared) << "byte " << at;
        // The same key at that entry is the trusted host.
        EXPECT_EQ(find_known_host(hosts, hosts[0], peer(stored)).kind, KnownHostCheck::Kind::trusted);
    }
}

TEST(FindKnownHost, AKeyDifferingFromAListedOneInASingleByteIsNeverTrusted) {
    // Not found through an entry of its own: looked up in the whole list. A key that agrees with
    // a listed one on everything but one byte, the last one included, is not that host's key.
    const auto stored = fp(7, 0x11);
    for (std::size_t at : {std::size_t{4}, std::size_t{15}, std::size_t{16}, std::size_t{31}}) {
        auto presented = stored;
        presented[at] ^= 0x01;
        std::vector<KnownHost> hosts{{fp(9), "", std::nullopt}, {stored, "10.0.0.5:47624", "ofis"}};
        auto r = find_known_host(hosts, std::nullopt, peer(presented));
        EXPECT_EQ(r.kind, KnownHostCheck::Kind::key_changed) << "byte " << at;
        ASSERT_TRUE(r.entry) << "byte " << at;
        EXPECT_EQ(r.entry->fingerprint, stored);
        EXPECT_TRUE(r.device_id_shared) << "byte " << at;
        EXPECT_EQ(find_known_host(hosts, std::nullopt, peer(stored)).kind, KnownHostCheck::Kind::trusted);
    }
}

TEST(FindKnownHost, AnotherKeyWithAListedDeviceNumberIsAChangedKey) {
    // Two keys whose first four bytes agree share the nine digits: the number names one host, so
    // the second key is that host's key changed (or someone posing as it).
    auto known = fp(7, 0x11);
    auto other = fp(7, 0x22);
    ASSERT_EQ(peer(known).device_id, peer(other).device_id);
    std::vector<KnownHost> hosts{{fp(9), "", std::nullopt}, {known, "10.0.0.5:47624", "ofis"}, {fp(7, 0x33), "", "ikinci"}};
    auto r = find_known_host(hosts, std::nullopt, peer(other));
    EXPECT_EQ(r.kind, KnownHostCheck::Kind::key_changed);
    ASSERT_TRUE(r.entry);
    EXPECT_EQ(*r.entry, hosts[1]);  // the first entry of that number
    EXPECT_EQ(find_known_host(hosts, std::nullopt, peer(fp(8))).kind, KnownHostCheck::Kind::unknown);
}

TEST(CheckHostIdentity, AKeySharingAKnownDeviceNumberGetsTheChangedIdentityWarning) {
    asio::io_context io;
    ryn::testing::FakeViewerHost host{io.get_executor(), identity::DeviceIdentity::generate()};
    ViewerState state{host};
    auto known = fp(7, 0x11);
    auto other = fp(7, 0x22);
    {
        std::lock_guard lock(host.settings_store.settings_mutex());
        host.settings_store.settings().known_hosts = {{known, "10.0.0.5:47624", "ofis"}};
    }
    auto e = check_host_identity(state, std::nullopt, peer(other), std::nullopt);
    EXPECT_EQ(e.kind, "host_key_changed");
    EXPECT_EQ(e.message, kHostKeyChangedText);
    ASSERT_TRUE(e.details);
    EXPECT_EQ(e.details->device_id, peer(other).device_id);
    EXPECT_EQ(e.details->known_device_id, peer(known).device_id);
    EXPECT_EQ(e.details->known_fingerprint, hex(known));
    EXPECT_EQ(e.details->known_host_name, "ofis");
    EXPECT_TRUE(e.details->via_internet);
    EXPECT_TRUE(e.details->device_id_shared_with_known_host);
    auto rows = host.audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tip, "kimlik_degisti");
    EXPECT_EQ(rows[0].karsi, peer(other).device_id);
    EXPECT_EQ(rows[0].parmak_izi, peer(other).fingerprint_display);
    EXPECT_EQ(rows[0].detay, "internet üzerinden · karşı bilgisayarın kimliği kayıtlı olandan farklı; bağlanılmadı");

    // A number nobody stored is a first contact, without a row.
    auto first = check_host_identity(state, std::nullopt, peer(fp(8)), std::nullopt);
    EXPECT_EQ(first.kind, "unknown_host");
    EXPECT_FALSE(first.details->known_fingerprint);
    EXPECT_EQ(host.audit_rows().size(), 1u);

    // The entry reached at the typed address with another key: changed, found by the address.
    const SocketAddr addr{asio::ip::make_address("10.0.0.5"), 47624};
    auto at_addr = check_host_identity(state, KnownHost{known, "10.0.0.5:47624", "ofis"}, peer(fp(8)), addr);
    EXPECT_EQ(at_addr.kind, "host_key_changed");
    EXPECT_FALSE(at_addr.details->device_id_shared_with_known_host);
    EXPECT_EQ(host.audit_rows().size(), 2u);
    // The same with a key of the stored host's number (its first eight digits equal) that differs
    // further on: the entry at the address tells the change, not the shared number.
    auto same_number = check_host_identity(state, KnownHost{known, "10.0.0.5:47624", "ofis"}, peer(other), addr);
    EXPECT_EQ(same_number.kind, "host_key_changed");
    ASSERT_TRUE(same_number.details);
    EXPECT_EQ(same_number.details->known_fingerprint, hex(known));
    EXPECT_FALSE(same_number.details->device_id_shared_with_known_host);
    EXPECT_EQ(host.audit_rows().size(), 3u);
    ryn::testing::run_until_done(io, [](ViewerState& v) -> asio::awaitable<bool> {
        co_await v.shutdown();
        co_return true;
    }(state));
}

TEST(IdentityPrompt, DetailsOfBothKinds) {
    KnownHost stored{fp(2, 0xEF), "10.0.0.5:47624", std::nullopt};
    SocketAddr addr{asio::ip::make_address("10.0.0.5"), 47624};
    auto with = identity_prompt_details(peer(fp(1)), addr, stored);
    EXPECT_EQ(with.addr, "10.0.0.5:47624");
    EXPECT_FALSE(with.via_internet);
    EXPECT_EQ(with.fingerprint, hex(fp(1)));
    EXPECT_EQ(with.known_fingerprint, hex(fp(2, 0xEF)));
    EXPECT_EQ(with.known_fingerprint_display, "02000000 EFEFEFEF EFEFEFEF EFEFEFEF");
    EXPECT_EQ(with.known_device_id, peer(fp(2)).device_id);
    EXPECT_FALSE(with.known_host_name);
    auto without = identity_prompt_details(peer(fp(1)), std::nullopt, std::nullopt);
    EXPECT_EQ(without.addr, "");
    EXPECT_TRUE(without.via_internet);
    EXPECT_FALSE(without.known_fingerprint);
    EXPECT_EQ(identity_changed_detail(std::nullopt),
              "internet üzerinden · karşı bilgisayarın kimliği kayıtlı olandan farklı; bağlanılmadı");
}

TEST(UpdateKnownHost, FrontInsertionAddressHandOverAndLimit) {
    std::vector<KnownHost> hosts;
    for (int i = 0; i < 64; ++i) hosts.push_back({fp(static_cast<std::uint8_t>(100 + i)), "", std::nullopt});
    update_known_host(hosts, fp(1), "10.0.0.5:47624", "ofis");
    ASSERT_EQ(hosts.size(), 64u);
    EXPECT_EQ(hosts.front().fingerprint, fp(1));
    EXPECT_EQ(hosts.back().fingerprint, fp(162));  // the oldest went
    update_known_host(hosts, fp(120), "10.0.0.5:47624", std::nullopt);
    EXPECT_EQ(hosts.size(), 64u);
    EXPECT_EQ(hosts.front().fingerprint, fp(120));
    EXPECT_EQ(hosts[1].last_addr, "");  // the address moved to the host now reached there
    // A new key for a listed device number replaces the old entry; other numbers stay.
    std::vector<KnownHost> same{{fp(5), "", std::nullopt}, {fp(120), "10.0.0.7:47624", "ev"}, {fp(6), "", std::nullopt}};
    update_known_host(same, fp(120, 0x55), "10.0.0.8:47624", "ev");
    EXPECT_EQ(same, (std::vector<KnownHost>{{fp(120, 0x55), "10.0.0.8:47624", "ev"},
                                            {fp(5), "", std::nullopt},
                                            {fp(6), "", std::nullopt}}));
}

// A saved computer reached by its number over the internet keeps its last address, unless the
// route went straight to that machine on another port: then the new port is kept, so that the
// saved entry's address reaches it next time.
TEST(RememberConnectedHost, AHostReachedDirectlyOnANewPortKeepsTheNewPort) {
    asio::io_context io;
    ryn::testing::FakeViewerHost host{io.get_executor(), identity::DeviceIdentity::generate()};
    ViewerState state{host};
    using session::ConnectRoute;
    struct Case {
        std::string last;
        std::string reached;
        ConnectRoute route;
        std::string kept;
    };
    const Case cases[] = {
        {"127.0.0.1:47624", "127.0.0.1:47700", ConnectRoute::direct, "127.0.0.1:47700"},
        {"192.168.1.20:47624", "192.168.1.20:47624", ConnectRoute::direct, "192.168.1.20:47624"},
        // Another machine's address (a router's): the last address stays.
        {"192.168.1.20:47624", "203.0.113.5:47700", ConnectRoute::direct, "192.168.1.20:47624"},
        {"127.0.0.1:47624", "127.0.0.1:40000", ConnectRoute::relay, "127.0.0.1:47624"},
        {"", "203.0.113.5:47700", ConnectRoute::direct, ""},
        // On the local network the address reached is the host's own, whatever was kept.
        {"192.168.1.20:47624", "192.168.1.21:47700", ConnectRoute::local, "192.168.1.21:47700"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(host.settings_store.settings_mutex());
            host.settings_store.settings().known_hosts = {{fp(9), c.last, "ev"}};
        }
        const auto reached = base::parse_ip_port(c.reached);
        ASSERT_TRUE(reached) << c.reached;
        remember_connected_host(state, ReachedHost{fp(9), SocketAddr{reached->ip, reached->port}, "ev", true}, c.route);
        std::lock_guard lock(host.settings_store.settings_mutex());
        const auto& hosts = host.settings_store.settings().known_hosts;
        ASSERT_EQ(hosts.size(), 1u);
        EXPECT_EQ(hosts[0].last_addr, c.kept) << c.last << " -> " << c.reached;
        EXPECT_EQ(hosts[0].host_name, std::optional<std::string>("ev"));
    }
}

TEST(RouteDescription, ConnectedRows) {
    EXPECT_EQ(connected_route_description(false, session::ConnectRoute::direct, "10.0.0.5:47624"), "10.0.0.5:47624");
    EXPECT_EQ(connected_route_description(true, session::ConnectRoute::local, "a"), "cihaz numarasıyla · aynı yerel ağ · a");
    EXPECT_EQ(connected_route_description(true, session::ConnectRoute::relay, "a"), "internet üzerinden · aktarıcı ile");
    EXPECT_EQ(connected_route_description(true, session::ConnectRoute::direct, "a"), "internet üzerinden · doğrudan · a");
}

TEST(CloseReasons, MappingOfHandshakeEnds) {
    using net::quic::CloseKind;
    struct Case {
        net::quic::CloseReason reason;
        const char* code;  // nullptr: no mapping
        const char* text;
    };
    const Case cases[] = {
        {{CloseKind::transport, 0x12a, ""}, "not_allowed", "Bu cihazın karşı bilgisayara bağlanma izni yok."},
        {{CloseKind::transport, 0x2, ""}, "too_many", nullptr},
        {{CloseKind::transport, 0x1, ""}, nullptr, nullptr},
        {{CloseKind::application, wire::close_code::kSharingStopped, ""},
         "closed",
         "Karşı taraf paylaşımı durdurdu."},
        {{CloseKind::application, wire::close_code::kSharingStopped, std::string(wire::close_reason::kSharingRestarted)},
         "closed",
         "Karşı taraf paylaşımı yeni ayarlarla yeniden başlattı. Yeniden bağlanabilirsiniz."},
        {{CloseKind::application, wire::close_code::kDeviceBlocked, ""}, "not_allowed", nullptr},
        {{CloseKind::application, wire::close_code::kTooManyAttempts, ""}, "too_many", nullptr},
        {{CloseKind::application, wire::close_code::kEnded, ""},
         "denied",
         "Karşı bilgisayar bağlantıyı kabul etmedi."},
        {{CloseKind::application, wire::close_code::kAbandoned, ""}, "denied", nullptr},
        {{CloseKind::application, (std::uint64_t{1} << 32) + 12, ""}, "denied", nullptr},
        {{CloseKind::idle_timeout, 0, ""}, "timeout", "Karşı bilgisayardan yanıt gelmiyor."},
        {{CloseKind::local, 0, ""}, "cancelled", nullptr},
        {{CloseKind::stateless_reset, 0, ""}, nullptr, nullptr},
        {{CloseKind::version_mismatch, 0, ""}, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto m = map_close_reason(c.reason);
        if (!c.code) {
            EXPECT_FALSE(m) << c.reason.describe();
            continue;
        }
        ASSERT_TRUE(m) << c.reason.describe();
        EXPECT_EQ(wire::transport_error_code(*m), c.code);
        if (c.text) {
            EXPECT_EQ(m->text(), c.text);
        }
    }
}

TEST(CloseReasons, SessionCloseTexts) {
    using net::quic::CloseKind;
    EXPECT_EQ(session::session_close_text({CloseKind::application, wire::close_code::kEnded, ""}), "Oturum sona erdi.");
    EXPECT_EQ(session::session_close_text({CloseKind::application, wire::close_code::kBusy, ""}), "Karşı taraf bağlantıyı kapattı.");
    EXPECT_EQ(session::session_close_text({CloseKind::application, wire::close_code::kDisconnectedByHost, ""}),
              "Karşı taraf bağlantıyı sonlandırdı.");
    EXPECT_EQ(session::session_close_text({CloseKind::application, wire::close_code::kSharingStopped, ""}),
              "Karşı taraf paylaşımı durdurdu.");
    // A restart with new settings goes with the stop's code, so that older viewers read it as a
    // stop, and a reason of its own that this one reads.
    EXPECT_EQ(session::session_close_text({CloseKind::application, wire::close_code::kSharingStopped,
                                           std::string(wire::close_reason::kSharingRestarted)}),
              "Karşı taraf paylaşımı yeni ayarlarla yeniden başlattı. Yeniden bağlanabilirsiniz.");
    EXPECT_EQ(session::session_close_text({CloseKind::application, wire::close_code::kDeviceBlocked, ""}),
              "Bu cihaz karşı bilgisayarda engellendi.");
    EXPECT_EQ(session::session_close_text({CloseKind::application, 99, ""}), "Karşı taraf bağlantıyı kapattı.");
    EXPECT_EQ(session::session_close_text({CloseKind::transport, 0x130, ""}), "Bu cihazın karşı bilgisayara bağlanma izni yok.");
    EXPECT_EQ(session::session_close_text({CloseKind::transport, 0x1, ""}), "Bağlantı kesildi.");
    EXPECT_EQ(session::session_close_text({CloseKind::stateless_reset, 0, ""}),
              "Bağlantı koptu: karşı bilgisayardaki uygulama kapanmış olabilir.");
    EXPECT_EQ(session::session_close_text({CloseKind::idle_timeout, 0, ""}), "Bağlantı koptu: karşı bilgisayardan yanıt gelmiyor.");
    EXPECT_EQ(session::session_close_text({CloseKind::local, 0, ""}), "Bağlantıyı kapattınız.");
}

}  // namespace
}  // namespace ryn::viewer::connect
