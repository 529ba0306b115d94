/*
 * Follows one settings save from the page through its effects: the settings sent back, the event
 * for the page, the audit rows and the renewed limiter. A second save without an access code shows
 * that the limiter is replaced only when the code changes. The last test checks that a fresh and a
 * renewed limiter carry the same limits. Both build an AppState on a temporary folder, an
 * in-memory audit log and a fake key store.
 */
#include <gtest/gtest.h>

#include "testing/fake_key_store.hpp"
#include "app/shell/settings_commands.hpp"
#include "platform/protect/protect.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x11/fake_desktop_shell.hpp"

namespace {

using namespace ryn::app::audit;
using namespace ryn::app::settings;
using namespace ryn::app::shell;

TEST(SettingsCommands, SaveAuditsRenewsLimiterAndTellsThePage) {
    ryn::testing::TempDir dir;
    auto protector = std::make_shared<ryn::platform::protect::SecretboxProtector>(
        std::vector<std::shared_ptr<ryn::platform::protect::MasterKeyStore>>{std::make_shared<ryn::testing::FakeKeyStore>()});
    Settings initial = default_settings();
    // Starts as true so that the test can see the save clear it and write its own audit row for
    // that.
    initial.needs_review = true;
    auto store = std::make_shared<SettingsStore>(initial, dir.path(), protector, false);
    auto audit = std::make_shared<AuditLog>(std::move(*open_memory_audit_db(true)), true);
    AppState state(dir.path(), ryn::identity::DeviceIdentity::generate(), audit, store, {}, std::nullopt);
    ryn::testing::FakeDesktopShell shell;
    const auto limiter_before = state.current_limiter();

    SettingsInput in;
    in.internet_enabled = false;
    const std::string code = "246810";
    // The code is handed over as raw bytes, one per digit, in a SecretBytes rather than as a
    // string.
    ryn::base::SecretBytes pin(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
    auto r = save_settings_from_page(state, &shell, in, &pin, SystemFacts{1, {}});
    ASSERT_TRUE(r) << r.error().message;
    // Compares the pointers: a new code must bring a new limiter object, so failures counted
    // against the old code do not carry over.
    EXPECT_NE(state.current_limiter(), limiter_before);
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "ryn://settings-changed");
    // The answer must hold the very same settings text as the event, so the page sees one version
    // whichever of the two it reads first.
    EXPECT_EQ(r->json, "{\"settings\":" + shell.events[0].second + ",\"host_restarted\":false,\"warning\":null}");
    EXPECT_NE(shell.events[0].second.find("\"pin_enabled\":true"), std::string::npos);
    EXPECT_NE(shell.events[0].second.find("\"needs_review\":false"), std::string::npos);

    auto rows = read_audit_tail(*audit, 10);
    ASSERT_EQ(rows->size(), 2u);
    // The newest row comes first, so index 1 is the change itself and index 0 the approval written
    // after it. The detail lists both changes of this save in one row.
    EXPECT_EQ((*rows)[1].tip, "ayarlar_degisti");
    EXPECT_EQ((*rows)[1].detay,
              std::optional<std::string>("erişim kodu belirlendi · internet üzerinden bağlantı kapatıldı"));
    EXPECT_EQ((*rows)[0].tip, "ayarlar_onaylandi");

    // A save that leaves the code alone keeps the limiter.
    const auto limiter_after = state.current_limiter();
    // The null pointer means that no access code was sent. Renewing the limiter here would let any
    // unrelated save wipe the count of failed attempts.
    ASSERT_TRUE(save_settings_from_page(state, &shell, SettingsInput{}, nullptr, SystemFacts{1, {}}));
    EXPECT_EQ(state.current_limiter(), limiter_after);
}

}  // namespace

namespace {

// The limiter every host of the program shares, fresh and renewed: a first lock of 60 s, and
// unknown devices locked all at once on the 10th failure within a 60 s window.
TEST(AppLimiter, CarriesTheProgramsAccessCodeLimits) {
    ryn::testing::TempDir dir;
    auto protector = std::make_shared<ryn::platform::protect::SecretboxProtector>(
        std::vector<std::shared_ptr<ryn::platform::protect::MasterKeyStore>>{std::make_shared<ryn::testing::FakeKeyStore>()});
    auto store = std::make_shared<SettingsStore>(default_settings(), dir.path(), protector, false);
    auto audit = std::make_shared<AuditLog>(std::move(*open_memory_audit_db(true)), true);
    AppState state(dir.path(), ryn::identity::DeviceIdentity::generate(), audit, store, {}, std::nullopt);
    // Holding the shared pointer keeps the first limiter usable after the state has moved on to a
    // new one.
    auto fresh = state.current_limiter();
    state.renew_limiter();
    for (const auto& limiter : {fresh, state.current_limiter()}) {
        EXPECT_EQ(limiter->base_lock(), std::chrono::seconds(60));
        EXPECT_EQ(limiter->threshold(), 10u);
        EXPECT_EQ(limiter->window(), std::chrono::seconds(60));
        std::optional<ryn::host::admission::Lockout> lock;
        for (int i = 1; i <= 10; ++i) {
            // A new address for each attempt keeps the failures per address at one, so only the
            // count shared by unknown devices can reach 10.
            auto r = limiter->begin_for_address(asio::ip::make_address("198.51.100." + std::to_string(i)));
            ASSERT_TRUE(std::holds_alternative<ryn::host::admission::AttemptGuard>(r)) << i;
            lock = limiter->finish(std::move(std::get<ryn::host::admission::AttemptGuard>(r)), false);
            if (i < 10) {
                // Failures one to nine must not lock anything; the lock comes with the tenth and
                // not before.
                EXPECT_EQ(lock, std::nullopt) << i;
            }
        }
        EXPECT_EQ(lock, (ryn::host::admission::Lockout{std::chrono::seconds(60), true}));
    }
}

}  // namespace
