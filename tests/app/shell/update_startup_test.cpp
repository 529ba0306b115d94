#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <fstream>

#include "app/shell/update_startup.hpp"
#include "testing/isolated_data_home.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1700000000;

TEST(UpdateStartup, MarkerJudgement) {
    struct Case {
        const char* name;
        std::optional<InstallMarker> marker;
        bool resume;
        bool failed;
    };
    const std::vector<Case> cases = {
        {"no marker", std::nullopt, false, false},
        {"this version, 120 s ago, sharing", InstallMarker{"1.3.0", "1.4.0", kNow - 120, true}, true, false},
        {"this version, 901 s ago", InstallMarker{"1.3.0", "1.4.0", kNow - 901, true}, false, false},
        {"this version, sharing was off", InstallMarker{"1.3.0", "1.4.0", kNow - 10, false}, false, false},
        {"started in the future", InstallMarker{"1.3.0", "1.4.0", kNow + 10, true}, false, false},
        {"newer version an hour ago", InstallMarker{"1.4.0", "1.5.0", kNow - 3600, false}, false, true},
        {"newer version two days ago", InstallMarker{"1.4.0", "1.5.0", kNow - 2 * 86400, false}, false, false},
        {"older version", InstallMarker{"1.4.0", "1.3.9", kNow - 60, false}, false, false},
        {"unparsable version", InstallMarker{"1.4.0", "yeni", kNow - 60, false}, false, false},
        {"v-prefixed newer", InstallMarker{"1.4.0", "v1.10.0-rc1", kNow - 60, false}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = judge_install_marker(c.marker, "1.4.0", kNow);
        EXPECT_EQ(r.resume, c.resume);
        EXPECT_EQ(r.failed, c.failed);
    }
    EXPECT_FALSE(parse_install_marker("{\"from\":\"1\",\"to\":\"2\",\"started_at\":\"x\",\"resume_share\":true}"));
    EXPECT_FALSE(parse_install_marker("[]"));
}

TEST(UpdateStartup, MarkerIsConsumedAndAFailedInstallRecorded) {
    ryn::testing::TempDir dir;
    fs::create_directories(dir.path() / "updates");
    std::ofstream(dir.path() / "updates" / "kurulum.json")
        << "{\"from\":\"1.4.0\",\"to\":\"1.5.0\",\"started_at\":" << kNow - 60 << ",\"resume_share\":true}";
    AuditLog audit(std::move(*open_memory_audit_db(true)), true);
    auto r = take_install_marker(dir.path(), audit, kNow);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.resume);
    EXPECT_FALSE(fs::exists(dir.path() / "updates" / "kurulum.json"));
    auto rows = read_audit_tail(audit, 5);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].tip, "guncelleme_hata");
    EXPECT_EQ((*rows)[0].detay, std::optional<std::string>("kurulum sonuç vermedi"));

    // Too large: ignored, still deleted.
    std::ofstream(dir.path() / "updates" / "kurulum.json") << std::string(5000, ' ');
    EXPECT_FALSE(take_install_marker(dir.path(), audit, kNow).failed);
    EXPECT_FALSE(fs::exists(dir.path() / "updates" / "kurulum.json"));
}

class ResumeHosting final : public HostingControl {
public:
    std::optional<ryn::protocol::CommandError> answer;
    int starts = 0;
    bool running_or_starting() override { return false; }
    void cancel_pending_consent() override {}
    Take take_running_sharing(RunningSharing&, std::function<void()>&) override { return Take::None; }
    void stop_sharing_from_tray() override {}
    std::optional<ryn::protocol::CommandError> start_sharing() override {
        ++starts;
        return answer;
    }
};

TEST(UpdateStartup, ResumeTask) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        auto audit = std::make_shared<AuditLog>(std::move(*open_memory_audit_db(true)), true);
        auto settings = std::make_shared<SettingsStore>(Settings{}, "/nonexistent", nullptr, false);
        auto state = std::make_shared<AppState>("/nonexistent", ryn::identity::DeviceIdentity::generate(), audit,
                                                settings, std::vector<AppNotice>{}, std::nullopt);
        auto hosting = std::make_shared<ResumeHosting>();
        if (refuse) hosting->answer = ryn::protocol::CommandError{"needs_review", "Ayarları gözden geçirin."};
        state->hosting = hosting;
        std::vector<std::pair<std::string, std::string>> notices;
        asio::io_context io;
        start_resume_after_update(
            io, state, [&](const std::string& t, const std::string& m) { notices.emplace_back(t, m); },
            std::chrono::milliseconds(10));
        io.run();
        EXPECT_EQ(hosting->starts, 1);
        // Exiting, or cancelled: no start.
        state->exiting = true;
        start_resume_after_update(io, state, nullptr, std::chrono::milliseconds(1));
        io.restart();
        io.run();
        EXPECT_EQ(hosting->starts, 1);
        state->exiting = false;
        auto cancel = start_resume_after_update(io, state, nullptr, std::chrono::seconds(30));
        cancel();
        io.restart();
        const auto t0 = std::chrono::steady_clock::now();
        io.run();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(hosting->starts, 1);
        auto rows = read_audit_tail(*audit, 5);
        if (refuse) {
            EXPECT_TRUE(rows->empty());
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0], (std::pair<std::string, std::string>{
                                      "paylasim_surdurulemedi",
                                      "Güncelleme sonrası paylaşım yeniden açılamadı: Ayarları gözden geçirin."}));
        } else {
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ((*rows)[0].tip, "paylasim_surduruldu");
            EXPECT_TRUE(notices.empty());
        }
    }
}

}  // namespace
