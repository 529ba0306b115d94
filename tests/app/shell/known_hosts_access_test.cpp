/*
 * Checks that pinning a known host through KnownHostsAccess reaches both the settings in memory
 * and the settings file, unless that file could not be read at start-up. In that case the pin
 * holds in memory only, and whatever lies at the file's path is left as it is.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/fake_key_store.hpp"
#include "app/settings/settings_files.hpp"
#include "app/settings/settings_load.hpp"
#include "app/shell/known_hosts_access.hpp"
#include "platform/protect/protect.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::settings;
using namespace ryn::app::shell;
namespace fs = std::filesystem;

TEST(KnownHostsAccess, PinningSavesButNeverOverAnUnreadableFile) {
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable);
        ryn::testing::TempDir dir;
        auto protector = std::make_shared<ryn::platform::protect::SecretboxProtector>(
            std::vector<std::shared_ptr<ryn::platform::protect::MasterKeyStore>>{std::make_shared<ryn::testing::FakeKeyStore>()});
        if (unreadable) {
            // A folder at the file's path cannot be read as a file whatever the user's rights are,
            // which taking away read permission would not ensure for root.
            fs::create_directory(dir.path() / kSettingsFile);  // in place, cannot be read
        }
        auto store = std::make_shared<SettingsStore>(default_settings(), dir.path(), protector, unreadable);
        KnownHostsAccess access(store);
        {
            // settings() hands out the live settings, so the lock is held from the change to the
            // end of the save.
            std::lock_guard lock(access.settings_mutex());
            ryn::identity::Fingerprint masa;
            masa.fill(0xcc);
            access.settings().known_hosts.push_back({masa, "10.0.0.9:47624", "Masa"});
            // The save reports success in both rounds, even when nothing may be written to disk.
            ASSERT_TRUE(access.save_settings(access.settings()));
        }
        EXPECT_EQ(store->copy().known_hosts.size(), 1u);
        if (unreadable) {
            EXPECT_TRUE(fs::is_directory(dir.path() / kSettingsFile));
        } else {
            auto read = load_settings_file(dir.path() / kSettingsFile);
            ASSERT_TRUE(std::holds_alternative<SettingsLoaded>(read));
            EXPECT_EQ(std::get<SettingsLoaded>(read).file.known_hosts.size(), 1u);
        }
    }
}

}  // namespace
