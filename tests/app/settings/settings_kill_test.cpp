/*
 * Runs a writer that saves settings over and over while kill_loop stops it, then loads the main
 * file, the backup and a whole start-up from the same folder. Writer and checks share one key
 * file, so the PIN saved by the one has to open for the other.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/settings/settings_files.hpp"
#include "app/settings/settings_load.hpp"
#include "platform/protect/protect.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/process/kill_loop.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::settings;

// A writer killed at any instant leaves a main file and a backup that each read whole.
TEST(SettingsKill, SavesSurviveKillAtRandomPoints) {
    ryn::testing::TempDir dir;
    auto store = std::make_shared<ryn::platform::protect::KeyFileStore>(dir.path() / "anahtar");
    ryn::platform::protect::SecretboxProtector protector({store});
    Settings base = default_settings();
    base.pin = ryn::identity::PinHash{std::vector<std::uint8_t>(16, 1), 14, 8, 1, std::vector<std::uint8_t>(32, 2)};
    for (int i = 0; i < 300; ++i) {
        ryn::identity::Fingerprint seen;
        // (i % 6) * 0x11 moves the fill byte from 0xaa to 0xff, so the 300 entries hold six
        // distinct keys.
        seen.fill(static_cast<std::uint8_t>(0xaa + i % 6 * 0x11));
        base.seen_viewers.push_back(seen);
    }
    // Both files must exist before the first kill, or an early round could find one missing.
    ASSERT_TRUE(save_settings(base, dir.path(), protector));

    int loaded_rounds = 0;
    ryn::testing::kill_loop(
        40, 25,
        [&](const std::function<void()>& ready) {
            Settings s = base;
            for (std::uint32_t i = 1;; ++i) {
                // Stays within 1 to 60000, as loading would replace port 0 by the default.
                s.port = static_cast<std::uint16_t>(1 + i % 60000);
                (void)save_settings(s, dir.path(), protector);
                ready();
            }
        },
        [&](int round) {
            SCOPED_TRACE(round);
            for (const char* name : {kSettingsFile, kSettingsBackup}) {
                auto read = load_settings_file(dir.path() / name);
                ASSERT_TRUE(std::holds_alternative<SettingsLoaded>(read)) << name;
                ++loaded_rounds;
            }
            auto startup = load_startup_settings(dir.path(), protector, 1);
            EXPECT_TRUE(startup.events.empty());
            EXPECT_TRUE(std::holds_alternative<ryn::identity::PinHash>(startup.settings.pin));
        });
    // 40 rounds of two files. A failed ASSERT just leaves the lambda, so the count also shows
    // rounds that were cut short.
    EXPECT_EQ(loaded_rounds, 80);
}

}  // namespace
