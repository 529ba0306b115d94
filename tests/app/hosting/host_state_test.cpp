/*
 * Checks how hosting turns its internal state, settings and adapter list into the snapshot the
 * front end sees, and how that snapshot is published. The tests change state through `with_state`
 * or the settings store, then read `snapshot()` or call `publish()` and look at what the fake
 * desktop recorded. Changing state sends nothing by itself here, so the tests that look at the
 * desktop follow their changes with `publish()`. The last test does this from several threads to
 * check the order of what arrives.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "app/crash/fault_state.hpp"
#include "app/hosting/hosting.hpp"
#include "testing/host/fake_hosting_desktop.hpp"

namespace ryn::app::hosting {
namespace {

using Json = nlohmann::json;

struct HostingFixture {
    HostingFixture() {
        // This value is global to the process, so a level left by an earlier test would otherwise
        // still be there; the publish test below ends with it at 3.
        crash::g_last_sharing_state.store(0);
        settings = std::make_shared<settings::SettingsStore>(settings::Settings{}, "/nonexistent", nullptr, false);
        audit = std::make_shared<audit::AuditLog>(std::move(*audit::open_memory_audit_db(true)), true);
        desktop = std::make_shared<ryn::testing::FakeHostingDesktop>();
        // The adapter list is a callback returning one fixed entry, so address results do not
        // depend on the machine running the tests.
        hosting = std::make_shared<Hosting>(HostingDeps{settings, audit, {}, desktop, [] {
                                                            return std::vector<rendezvous::LocalAddress>{{"192.168.1.5", "eth0"}};
                                                        }});
    }
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<audit::AuditLog> audit;
    std::shared_ptr<ryn::testing::FakeHostingDesktop> desktop;
    std::shared_ptr<Hosting> hosting;
};

TEST(HostState, JsonKeepsItsKeyOrderAndWritesAbsentValuesAsNull) {
    HostingFixture f;
    f.hosting->with_state([](HostingState& s) {
        s.running = true;
        s.bound_addr = host::admission::SocketAddress(asio::ip::make_address("::1"), 47624);
        s.capture = CaptureNotice{"no_signal", std::nullopt, std::string("x")};
    });
    const std::string text = write_host_state_json(f.hosting->snapshot());
    const Json j = Json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Key order has to be checked on the raw text, because `nlohmann::json` sorts object keys when
    // it parses. `rfind(prefix, 0)` can match only at position 0, so a result of 0 means "starts
    // with".
    EXPECT_EQ(text.rfind("{\"running\":true,\"starting\":false,\"addr\":\"[::1]:47624\",\"port\":47624,", 0), 0u) << text;
    // The listener is bound to one specific address, so that address is listed with an empty name
    // instead of the adapter's 192.168.1.5.
    EXPECT_EQ(j["addresses"], Json::parse(R"([{"ip":"::1","name":""}])"));
    EXPECT_EQ(j["capture"], Json::parse(R"({"state":"no_signal","kind":null,"message":"x"})"));
    EXPECT_TRUE(j["session"].is_null());
    EXPECT_TRUE(j["notice"].is_null());
    EXPECT_NE(text.find("\"input_notice\":null,\"internet\":{\"state\":"), std::string::npos);
}

TEST(HostState, AddressesComeFromTheListenerTheBindSettingOrTheAdapters) {
    HostingFixture f;
    auto addresses = [&] { return f.hosting->snapshot().addresses; };
    EXPECT_EQ(addresses(), (std::vector<rendezvous::LocalAddress>{{"192.168.1.5", "eth0"}}));
    EXPECT_FALSE(f.hosting->snapshot().addr.has_value());
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().bind_addr = std::array<std::uint8_t, 4>{10, 0, 0, 7};
    }
    f.hosting->with_state([](HostingState& s) { s.bound_addr = host::admission::SocketAddress(asio::ip::address_v4::any(), 5000); });
    EXPECT_EQ(addresses(), (std::vector<rendezvous::LocalAddress>{{"10.0.0.7", ""}}));
    EXPECT_EQ(f.hosting->snapshot().addr, std::string("0.0.0.0:5000"));
}

TEST(HostState, NoticeJoinsStopNoticeAndEmptyAllowList) {
    HostingFixture f;
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().allowlist_enabled = true;
    }
    f.hosting->with_state([](HostingState& s) { s.notice = "Durdu."; });
    auto notice = f.hosting->snapshot().notice;
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->rfind("Durdu. \"Yalnızca izin verilen cihazlar\" seçeneği açık", 0), 0u) << *notice;
}

TEST(HostState, PublishSetsTooltipOnLevelChangesAndInternetStateOnlyWhenItChanges) {
    HostingFixture f;
    f.hosting->publish();
    f.hosting->publish();
    f.hosting->with_state([](HostingState& s) { s.running = true; });
    f.hosting->publish();
    f.hosting->with_state([](HostingState& s) { s.pending_consent = ConsentRequest{}; });
    f.hosting->publish();
    f.hosting->with_state([](HostingState& s) { s.session = HostSession{}; });
    f.hosting->publish();
    // Five publications give three tooltips: the second "off" repeats the first, and a waiting
    // consent question keeps the sharing tooltip. The host state itself goes out all five times.
    EXPECT_EQ(f.desktop->tooltips, (std::vector<std::string>{kTooltipOff, kTooltipSharing, kTooltipSession}));
    EXPECT_EQ(crash::g_last_sharing_state.load(), 3);
    EXPECT_EQ(f.desktop->payloads("ryn://host-state").size(), 5u);
    // Sharing going on changes the internet part once (off for "host stopped" to "disabled" or
    // connecting, by the settings); repeated states are not sent again.
    const auto internet = f.desktop->payloads("ryn://internet-state");
    ASSERT_GE(internet.size(), 1u);
    for (std::size_t i = 1; i < internet.size(); ++i) EXPECT_NE(internet[i], internet[i - 1]);
}

TEST(HostState, ConcurrentPublicationsReachTheFrontEndInTheOrderOfTheirSnapshots) {
    HostingFixture f;
    std::atomic<int> counter{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                // Writing and publishing are separate steps, so two threads may both publish the
                // later number: one writes 5, another writes 6, and both send 6. Hence the check
                // below allows equal neighbours but no decrease.
                f.hosting->with_state([&](HostingState& s) { s.notice = std::to_string(++counter); });
                f.hosting->publish();
            }
        });
    }
    for (auto& t : threads) t.join();
    int last = 0;
    for (const auto& p : f.desktop->payloads("ryn://host-state")) {
        const int n = std::stoi(Json::parse(p)["notice"].get<std::string>());
        ASSERT_GE(n, last) << "an older state was published after a newer one";
        last = n;
    }
    // 6 threads times 150 rounds make 900. Whichever thread writes 900 publishes after it, so the
    // final payload must carry that number.
    EXPECT_EQ(last, 900);
}

}  // namespace
}  // namespace ryn::app::hosting
