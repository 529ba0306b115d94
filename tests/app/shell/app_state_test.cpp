/*
 * Builds an AppState on a temporary folder, an in-memory audit database and a fake key store, then
 * checks the limits of the limiter it hands out. The limiter from before renew_limiter and the one
 * after it go through the same ten failed attempts, so a renewal that lost the limits would show.
 */
#include <gtest/gtest.h>

#include "testing/fake_key_store.hpp"
#include "app/shell/app_state.hpp"
#include "platform/protect/protect.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::audit;
using namespace ryn::app::settings;
using namespace ryn::app::shell;

// The limiter every host of the program shares, fresh and renewed: a first lock of 60 s, and
// unknown devices locked all at once on the 10th failure within a 60 s window.
TEST(AppLimiter, CarriesTheProgramsAccessCodeLimits) {
    ryn::testing::TempDir dir;
    auto protector = std::make_shared<ryn::platform::protect::SecretboxProtector>(
        std::vector<std::shared_ptr<ryn::platform::protect::MasterKeyStore>>{std::make_shared<ryn::testing::FakeKeyStore>()});
    auto store = std::make_shared<SettingsStore>(default_settings(), dir.path(), protector, false);
    auto audit = std::make_shared<AuditLog>(std::move(*open_memory_audit_db(true)), true);
    AppState state(dir.path(), ryn::identity::DeviceIdentity::generate(), audit, store, {}, std::nullopt);
    auto fresh = state.current_limiter();
    state.renew_limiter();
    for (const auto& limiter : {fresh, state.current_limiter()}) {
        EXPECT_EQ(limiter->base_lock(), std::chrono::seconds(60));
        EXPECT_EQ(limiter->threshold(), 10u);
        EXPECT_EQ(limiter->window(), std::chrono::seconds(60));
        std::optional<ryn::host::admission::Lockout> lock;
        for (int i = 1; i <= 10; ++i) {
            auto r = limiter->begin_for_address(asio::ip::make_address("198.51.100." + std::to_string(i)));
            ASSERT_TRUE(std::holds_alternative<ryn::host::admission::AttemptGuard>(r)) << i;
            // The guard is moved into finish, which ends the attempt as failed; the tenth result
            // is kept for the check after the loop.
            lock = limiter->finish(std::move(std::get<ryn::host::admission::AttemptGuard>(r)), false);
            if (i < 10) {
                EXPECT_EQ(lock, std::nullopt) << i;
            }
        }
        EXPECT_EQ(lock, (ryn::host::admission::Lockout{std::chrono::seconds(60), true}));
    }
}

}  // namespace
