/*
 * Follows the status report for one data folder through the states of its key file: no folder
 * known, no key, a link to nothing, a real key, and a key whose store cannot be reached. The steps
 * share one folder and one fake store, so their order matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "testing/fake_key_store.hpp"
#include "app/shell/status_report.hpp"
#include "identity/fingerprint.hpp"
#include "platform/protect/protect.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app::shell;
namespace fs = std::filesystem;

TEST(StatusReport, LinesAndNeverAKey) {
    ryn::testing::TempDir dir;
    auto store = std::make_shared<ryn::testing::FakeKeyStore>();
    ryn::platform::protect::SecretboxProtector protector({store});
    const fs::path data = dir.path() / "T-VANO";
    const std::string head = "T-VANO v1.4.0\nveri_dizini: " + data.string() + "\n";
    const std::string none = "cihaz_id: yok (uygulama bu kullanıcıda henüz hiç açılmamış)\n";

    EXPECT_EQ(build_status_report(std::nullopt, protector), "T-VANO v1.4.0\nveri_dizini: bulunamadı (XDG_DATA_HOME ve HOME tanımlı değil)\n");
    EXPECT_EQ(build_status_report(data, protector), head + none);

    // The key file vanishes between the look-up and the read (here: a link to nothing): still
    // reported as missing, and no key is made.
    fs::create_directories(data);
    fs::create_symlink(dir.path() / "yok-olan", data / "kimlik.bin");
    EXPECT_EQ(build_status_report(data, protector), head + none);
    EXPECT_FALSE(fs::exists(dir.path() / "yok-olan"));
    fs::remove(data / "kimlik.bin");

    auto made = ryn::identity::create_device_identity(protector, data, data / "kimlik.bin");
    ASSERT_TRUE(made);
    EXPECT_EQ(build_status_report(data, protector),
              head + "cihaz_id: " + ryn::identity::device_number_of_key(made->public_key()) + "\n");

    // The key file stays in place and just the store behind the protector goes away, so the report
    // has to show an error, not the line for a missing key.
    store->set_reachable(false);
    const std::string unreachable = build_status_report(data, protector);
    // Searching backwards from position 0 can match at index 0 alone, which makes this a
    // starts-with check; the reason after the parenthesis is left open.
    EXPECT_EQ(unreachable.rfind(head + "cihaz_id: HATA (", 0), 0u) << unreachable;
    EXPECT_TRUE(fs::is_regular_file(data / "kimlik.bin"));
}

}  // namespace
