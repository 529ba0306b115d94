#include "app/hosting/live_hosting_control.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sqlite3.h>

#include <future>

#include "app/commands/hosting_install.hpp"
#include "app/crash/fault_hook.hpp"
#include "app/crash/fault_state.hpp"
#include "host/input/held_inputs.hpp"
#include "logs/data_folder.hpp"
#include "app/shell/audit_state_report.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/shell/exit_sequence.hpp"
#include "files/host/transfer_registry.hpp"
#include "host/host_event.hpp"
#include "host/registration.hpp"
#include "testing/eventually.hpp"
#include "testing/host/hosting_fixture.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "viewer/session/session.hpp"
#include "wire/close_codes.hpp"

namespace ryn::app::hosting {
namespace {

using namespace std::chrono_literals;
using ryn::testing::LoopbackViewer;
using ryn::testing::SharingFixture;
using ryn::testing::eventually;

// Starting and stopping, what the front end and the audit log see of it.
TEST(LiveHostingControl, StartRunsOnceAndStopUndoesItWithRowsAndPublications) {
    SharingFixture f;
    const HostState started = f.start_ok();
    EXPECT_TRUE(started.running);
    EXPECT_FALSE(started.starting);
    ASSERT_TRUE(started.port);
    EXPECT_NE(*started.port, 0);
    EXPECT_EQ(started.addr, "127.0.0.1:" + std::to_string(*started.port));
    ASSERT_EQ(f.configs.size(), 1u);
    EXPECT_EQ(f.configs[0].fps, 30u);
    EXPECT_EQ(f.configs[0].bitrate, 3000000u);

    // The front end saw `starting` raised at once, then lowered once together with `running`.
    auto states = f.published();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front()["starting"], true);
    EXPECT_EQ(states.front()["running"], false);
    EXPECT_EQ(states.back()["starting"], false);
    EXPECT_EQ(states.back()["running"], true);
    const auto row = f.row("host_basladi");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->detay, "127.0.0.1:" + std::to_string(*started.port) +
                              " · erişim kodu yok · dosya paylaşımı kapalı · internetten erişim kapalı");
    EXPECT_EQ(f.state->sharing_generation.load(), 1u);

    // A second start while sharing runs answers the state and starts nothing.
    const HostState again = f.start_ok();
    EXPECT_TRUE(again.running);
    EXPECT_EQ(again.port, started.port);
    EXPECT_EQ(f.configs.size(), 1u);
    EXPECT_EQ(f.state->sharing_generation.load(), 1u);

    f.run(f.state->hosting->stop_sharing(std::nullopt));
    EXPECT_EQ(f.capture()->stop_count(), 1);
    EXPECT_EQ(f.last_state()["running"], false);
    EXPECT_EQ(f.last_state()["addr"], nullptr);
    EXPECT_EQ(f.tips(), (std::vector<std::string>{"host_basladi", "host_durduruldu"}));
    EXPECT_FALSE(f.row("host_durduruldu")->detay);

    // Stopping again finds nothing; without a reason nothing is published.
    const auto before = f.published().size();
    f.run(f.state->hosting->stop_sharing(std::nullopt));
    EXPECT_EQ(f.published().size(), before);
    // With a reason, the reason becomes the notice.
    f.run(f.state->hosting->stop_sharing(std::string("Deneme nedeni.")));
    EXPECT_EQ(f.last_state()["notice"], "Deneme nedeni.");
    EXPECT_EQ(f.tips().size(), 2u);

    // The next run has the next number and clears the notice of the last stop.
    f.start_ok();
    EXPECT_EQ(f.state->sharing_generation.load(), 2u);
    EXPECT_EQ(f.last_state()["notice"], nullptr);
}

TEST(LiveHostingControl, SettingsThatForbidAStartAreReportedInOrder) {
    struct Case {
        const char* name;
        bool needs_review;
        bool pin_unreadable;
        const char* kind;
    };
    const Case cases[] = {
        {"review and unreadable code", true, true, "settings_review"},
        {"review", true, false, "settings_review"},
        {"unreadable code", false, true, "pin_unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharingFixture f;
        {
            std::lock_guard lock(f.settings->mutex());
            f.settings->settings().needs_review = c.needs_review;
            if (c.pin_unreadable) f.settings->settings().pin = settings::PinUnreadable{"abc"};
        }
        f.run(f.state->hosting->stop_sharing(std::string("önceki durdurma")));
        auto refused = f.run(f.state->hosting->start());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_TRUE(f.configs.empty());
        EXPECT_EQ(f.last_state()["starting"], false);
        EXPECT_EQ(f.last_state()["running"], false);
        EXPECT_EQ(f.last_state()["notice"], nullptr);
        EXPECT_TRUE(f.tips().empty());
    }
}

TEST(LiveHostingControl, ACaptureFailureIsAuditedAndExplained) {
    SharingFixture f;
    f.capture_failure = media::source::CaptureFailure{"Seçilen ekran yok.", media::source::CaptureFailureKind::NoMonitor};
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().quality = settings::VideoQuality::Low;
        f.settings->settings().monitor_index = 1;
    }
    auto refused = f.run(f.state->hosting->start());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "capture");
    EXPECT_EQ(refused.error().message, "Paylaşılacak ekran bulunamadı. Ayarlardan başka bir ekran seçip yeniden deneyin.");
    ASSERT_EQ(f.configs.size(), 1u);
    EXPECT_EQ(f.configs[0].fps, 15u);
    EXPECT_EQ(f.configs[0].bitrate, 1500000u);
    EXPECT_EQ(std::get<media::source::MonitorSource>(f.configs[0].source).index, 1u);
    const auto row = f.row("yakalama_hata");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->detay, "NoMonitor: Seçilen ekran yok.");
    EXPECT_EQ(f.last_state()["starting"], false);
    EXPECT_EQ(f.state->sharing_generation.load(), 0u);
}

TEST(LiveHostingControl, APortInUseFailsTheStartAndLeavesNothingRunning) {
    for (bool with_bind_addr : {true, false}) {
        SCOPED_TRACE(with_bind_addr);
        SharingFixture f;
        asio::io_context io;
        // Taken on every address, so the host cannot bind it on the loopback either.
        asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
        const auto port = taken.local_endpoint().port();
        {
            std::lock_guard lock(f.settings->mutex());
            f.settings->settings().port = port;
            if (!with_bind_addr) f.settings->settings().bind_addr.reset();
        }
        const auto held_before = host::input::count_held_inputs();
        auto refused = f.run(f.state->hosting->start());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, "bind");
        const std::string expected =
            with_bind_addr
                ? "Paylaşım açılamadı: 127.0.0.1 adresi artık bu bilgisayarda yok ya da " + std::to_string(port) +
                      " numaralı bağlantı noktasını başka bir program kullanıyor. Ayarlar'dan paylaşım adresini ya da "
                      "bağlantı noktasını değiştirin."
                : "Paylaşım açılamadı: " + std::to_string(port) +
                      " numaralı bağlantı noktasını başka bir program kullanıyor. Ayarlar'dan başka bir bağlantı noktası "
                      "seçin.";
        EXPECT_EQ(refused.error().message, expected);
        EXPECT_EQ(f.tips(), (std::vector<std::string>{"host_hata"}));
        // The record, the error's technical detail and the log read in Turkish, the system's cause
        // included.
        const std::string cause =
            "Bu bağlantı noktası kullanılamıyor: adres ya da bağlantı noktası başka bir program tarafından kullanılıyor";
        EXPECT_EQ(f.row("host_hata")->detay, cause);
        EXPECT_EQ(refused.error().technical, "bind: " + cause);
        EXPECT_TRUE(f.logged("paylaşım açılamadı: bind: " + cause));
        EXPECT_EQ(f.capture()->stop_count(), 1);
        EXPECT_EQ(f.last_state()["running"], false);
        EXPECT_EQ(host::input::count_held_inputs(), held_before);
        // A failed start still used up a run number.
        EXPECT_EQ(f.state->sharing_generation.load(), 1u);
    }
}

TEST(LiveHostingControl, AChosenShareFolderThatIsRefusedLeavesFileSharingOff) {
    SharingFixture f;
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().file_sharing = true;
        f.settings->settings().share_dir = f.dir.path().string();  // the data folder itself
    }
    const HostState s = f.start_ok();
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.file_sharing);
    EXPECT_FALSE(s.share_dir);
    EXPECT_EQ(s.notice, "Paylaşım klasörü açılamadığı için dosya paylaşımı kapalı. Ayarlar'dan başka bir klasör seçin.");
    bool logged = false;
    {
        std::lock_guard lock(f.mutex);
        for (const auto& line : f.log_lines) logged = logged || line.rfind("paylaşım klasörü açılamadı: ", 0) == 0;
    }
    EXPECT_TRUE(logged);
    EXPECT_NE(f.row("host_basladi")->detay->find("dosya paylaşımı kapalı"), std::string::npos);
}

TEST(LiveHostingControl, TheDefaultShareFolderIsMadeUnderDownloads) {
    SharingFixture f;
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().file_sharing = true;
    }
    const HostState s = f.start_ok();
    EXPECT_TRUE(s.file_sharing);
    const auto root = f.dir.path() / "Downloads" / "Molvenia Paylaşım";
    EXPECT_TRUE(std::filesystem::is_directory(root / "Gelen Dosyalar"));
    EXPECT_EQ(s.share_dir, std::filesystem::canonical(root).string());
    EXPECT_FALSE(s.notice);
    EXPECT_NE(f.row("host_basladi")->detay->find("dosya paylaşımı açık"), std::string::npos);
}

// Consent, sessions and settings with a viewer over loopback.
TEST(LiveHostingControl, AViewerIsAskedAboutApprovedAndSeenUntilItLeaves) {
    SharingFixture f;
    f.start_ok();
    LoopbackViewer viewer;
    auto connecting = viewer.connect(f.port());
    ASSERT_TRUE(eventually([&] { return f.consent_request().has_value(); }));
    const std::uint64_t request = *f.consent_request();
    EXPECT_EQ(request >> 32, 1u);
    // The question is published with the state and the window is brought forward right after it.
    EXPECT_TRUE(eventually([&] { return f.last_state()["pending_consent"]["request_id"] == request; }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(f.desktop->mutex);
        return f.desktop->brought_forward == std::vector<bool>{false};
    }));
    EXPECT_FALSE(f.state->hosting->session_open());  // a question is no session yet
    // Answers of another run or without an engine number are stale.
    EXPECT_FALSE(f.state->hosting->consent_respond((std::uint64_t{2} << 32) | (request & 0xFFFFFFFFu), true));
    EXPECT_FALSE(f.state->hosting->consent_respond(std::uint64_t{1} << 32, true));
    EXPECT_TRUE(f.state->hosting->consent_respond(request, true));
    EXPECT_FALSE(f.state->hosting->consent_respond(request, true));  // a repeated answer reaches nobody

    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(connecting.get());
    ASSERT_TRUE(eventually([&] { return f.last_state()["session"].is_object(); }));
    const auto session = f.last_state()["session"];
    EXPECT_EQ(session["session_id"].get<std::uint64_t>() >> 32, 1u);
    EXPECT_EQ(session["viewer_name"], "Test İzleyici");
    EXPECT_EQ(f.last_state()["pending_consent"], nullptr);
    EXPECT_EQ(f.desktop->last_tooltip(), "T-VANO — bu bilgisayara biri bağlı");
    EXPECT_TRUE(f.state->hosting->session_or_consent_pending());
    EXPECT_TRUE(f.state->hosting->session_open());
    // A session on the loopback counts as the local network.
    ASSERT_TRUE(eventually([&] { return !f.capture()->targets().first.empty(); }));
    EXPECT_EQ(f.capture()->targets().first.back(), 15000000u);
    EXPECT_EQ(f.capture()->targets().second.back(), 60u);

    viewer.disconnect();
    ASSERT_TRUE(eventually([&] { return f.last_state()["session"].is_null(); }));
    EXPECT_FALSE(f.state->hosting->session_open());
    EXPECT_TRUE(eventually([&] { return f.desktop->last_tooltip() == "T-VANO — paylaşım açık"; }));
    ASSERT_TRUE(eventually([&] { return f.capture()->targets().first.back() == 3000000u; }));
    const auto tips = f.tips();
    for (const char* tip : {"onay_istegi", "onaylandi", "oturum_basladi", "oturum_bitti"}) {
        EXPECT_NE(std::find(tips.begin(), tips.end(), tip), tips.end()) << tip;
    }
}

// A viewer that does not know yet that the host has an access code tries without it, is asked
// for it and comes in with it: neither side records that as a refusal or a failure, both record
// that a code was asked for (a row of its own kind), and nothing but that row comes before the
// session.
TEST(LiveHostingControl, AConnectionWithTheRightCodeRecordsTheQuestionForItNotARefusal) {
    SharingFixture f;
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().pin = *identity::make_pin_hash("482916");
    }
    EXPECT_TRUE(f.start_ok().pin_enabled);
    LoopbackViewer viewer;
    auto connecting = viewer.connect_with_code(f.port(), "482916");
    ASSERT_TRUE(eventually([&] { return f.consent_request().has_value(); }));
    ASSERT_TRUE(f.state->hosting->consent_respond(*f.consent_request(), true));
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
    auto connected = connecting.get();
    ASSERT_TRUE(connected) << connected.error().kind << ": " << connected.error().message;

    // The host: one row for the question, no notice, then the ordinary rows of an approved session.
    std::vector<audit::AuditRow> asked;
    for (const auto& r : f.rows()) {
        EXPECT_NE(r.tip, "pin_hatali");
        EXPECT_NE(r.tip, "baglanti_reddedildi");
        if (r.tip == "erisim_kodu_istendi") asked.push_back(r);
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].karsi, std::optional<std::string>(identity::PeerIdentity::from_public_key(viewer.id_.public_key()).device_id));
    ASSERT_TRUE(asked[0].detay);
    EXPECT_TRUE(asked[0].detay->ends_with(" · bağlanan kişiden erişim kodu istendi")) << *asked[0].detay;
    EXPECT_EQ(asked[0].detay->find("gönderilmedi"), std::string::npos);
    for (const auto& notice : f.desktop->payloads("ryn://host-event")) {
        EXPECT_EQ(notice.find("kabul edilmedi"), std::string::npos) << notice;
    }
    ASSERT_TRUE(eventually([&] { return f.row("oturum_basladi").has_value(); }));

    // The viewer: the question is its one row before the connection, and it is not an error text.
    // The connection's own row is written beside the session, once the connect has answered.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : viewer.audit_rows())
            if (r.tip == "baglanti_kuruldu") return true;
        return false;
    }));
    const auto rows = viewer.audit_rows();
    std::vector<std::string> tips;
    for (const auto& r : rows) tips.push_back(r.tip);
    EXPECT_EQ(tips, (std::vector<std::string>{"erisim_kodu_istendi", "baglanti_kuruldu"}));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].detay, std::optional<std::string>("Karşı bilgisayar bağlanmak için erişim kodu (PIN) istedi."));
    viewer.disconnect();
}

TEST(LiveHostingControl, AnUnansweredQuestionTimesOut) {
    SharingFixture f;
    f.consent_timeout = 300ms;
    f.start_ok();
    LoopbackViewer viewer;
    auto connecting = viewer.connect(f.port());
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(connecting.get());
    ASSERT_TRUE(eventually([&] { return !f.desktop->payloads("ryn://consent-closed").empty(); }));
    const auto closed = nlohmann::json::parse(f.desktop->payloads("ryn://consent-closed").front());
    EXPECT_EQ(closed["outcome"], "timeout");
    ASSERT_TRUE(eventually([&] { return f.row("onay_zaman_asimi").has_value(); }));
    EXPECT_EQ(f.last_state()["pending_consent"], nullptr);
    // Too late: the question is gone.
    EXPECT_FALSE(f.state->hosting->consent_respond(closed["request_id"].get<std::uint64_t>(), true));
}

TEST(LiveHostingControl, StoppingWhileAQuestionWaitsClosesItAsHostStopped) {
    SharingFixture f;
    f.start_ok();
    LoopbackViewer viewer;
    auto connecting = viewer.connect(f.port());
    ASSERT_TRUE(eventually([&] { return f.consent_request().has_value(); }));
    const std::uint64_t request = *f.consent_request();
    f.run(f.state->hosting->stop_sharing(std::nullopt));
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(connecting.get());
    bool host_stopped = false;
    for (const auto& p : f.desktop->payloads("ryn://consent-closed")) {
        const auto j = nlohmann::json::parse(p);
        host_stopped = host_stopped || (j["request_id"] == request && j["outcome"] == "host_stopped");
    }
    EXPECT_TRUE(host_stopped);
    EXPECT_EQ(f.last_state()["pending_consent"], nullptr);
    EXPECT_EQ(f.last_state()["running"], false);
}

TEST(LiveHostingControl, LiveSettingsChangeTargetsAndBlockingCutsTheViewerOff) {
    SharingFixture f;
    f.start_ok();
    LoopbackViewer viewer;
    ASSERT_TRUE(f.connect_approved(viewer));
    ASSERT_TRUE(eventually([&] { return f.last_state()["session"].is_object(); }));
    const std::string viewer_hex = f.last_state()["session"]["fingerprint_hex"];
    const auto session = viewer.viewer_state().current_session();
    ASSERT_TRUE(session);

    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().quality = settings::VideoQuality::Low;
    }
    f.run(f.state->hosting->apply_settings());
    EXPECT_EQ(f.capture()->targets().first.back(), 4000000u);
    EXPECT_EQ(f.capture()->targets().second.back(), 30u);
    EXPECT_TRUE(viewer.connected());
    EXPECT_FALSE(viewer.closed_reason());

    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().blocked_devices.push_back({*identity::parse_fingerprint_hex(viewer_hex), std::nullopt});
    }
    f.run(f.state->hosting->apply_settings());
    ASSERT_TRUE(eventually([&] { return viewer.closed_reason().has_value(); }));
    // What reached the viewer: the host's close with the blocked-device code and text, shown to
    // its user as such.
    const auto close = session->connection->close_reason();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, net::quic::CloseKind::application);
    EXPECT_EQ(close->code, wire::close_code::kDeviceBlocked);
    EXPECT_EQ(close->code, 13u);
    EXPECT_EQ(close->reason, "cihaz engellendi");
    EXPECT_EQ(viewer.closed_reason(), "Bu cihaz karşı bilgisayarda engellendi.");
    ASSERT_TRUE(eventually([&] { return f.row("oturum_bitti").has_value(); }));
    EXPECT_NE(f.row("oturum_bitti")->detay->find("Cihaz engellendiği için oturum kapatıldı."), std::string::npos);
    EXPECT_TRUE(f.last_state()["running"]);
}

TEST(LiveHostingControl, DisconnectTakesOnlyASessionOfThisRun) {
    SharingFixture f;
    EXPECT_FALSE(f.run(f.state->hosting->disconnect_session(std::nullopt)));
    f.start_ok();
    LoopbackViewer viewer;
    ASSERT_TRUE(f.connect_approved(viewer));
    ASSERT_TRUE(eventually([&] { return f.last_state()["session"].is_object(); }));
    const std::uint64_t id = f.last_state()["session"]["session_id"];
    EXPECT_FALSE(f.run(f.state->hosting->disconnect_session(id + (std::uint64_t{1} << 32))));
    EXPECT_FALSE(f.run(f.state->hosting->disconnect_session(id & ~std::uint64_t{0xFFFFFFFF})));
    EXPECT_TRUE(f.run(f.state->hosting->disconnect_session(id)));
    ASSERT_TRUE(eventually([&] { return viewer.closed_reason().has_value(); }));
}

// Stops that meet stuck parts, and the supervisors.
class StuckInput final : public platform::input::InputBackend {
public:
    bool supported() override { return true; }
    std::optional<platform::input::MonitorRect> desktop_rect() override { return platform::input::MonitorRect{0, 0, 100, 100}; }
    std::optional<platform::input::MonitorRect> monitor_rect(const std::optional<std::string>&) override {
        return platform::input::MonitorRect{0, 0, 100, 100};
    }
    std::size_t send(std::span<const platform::input::InjectAction> actions) override {
        std::unique_lock lock(mutex);
        for (const auto& a : actions) {
            if (a.kind == platform::input::ActionKind::Key && !a.down) released.push_back(a.scan);
        }
        if (stuck) {
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !stuck; });
        }
        return actions.size();
    }
    bool receiving_window_elevated(platform::input::ReceivingWindow) override { return false; }
    // Makes the injector hang in its next batch and has `viewer` send one: holds once the
    // injector is inside it.
    ::testing::AssertionResult hang_in_next_batch(LoopbackViewer& viewer) {
        {
            std::lock_guard lock(mutex);
            stuck = true;
        }
        if (!viewer.send({wire::MouseMove{0.5, 0.5}})) return ::testing::AssertionFailure() << "the next batch was not sent";
        const bool inside = eventually([&] {
            std::lock_guard lock(mutex);
            return entered;
        });
        if (!inside) return ::testing::AssertionFailure() << "the injector never took the next batch";
        return ::testing::AssertionSuccess();
    }
    void unstick() {
        {
            std::lock_guard lock(mutex);
            stuck = false;
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool stuck = false;
    bool entered = false;
    std::vector<std::uint16_t> released;
};

TEST(LiveHostingControl, StopIsBoundedWithStuckInputAndStuckCapture) {
    static auto* input = new StuckInput();
    SharingFixture::Setup setup;
    setup.input = input;
    setup.limits.input_thread = 400ms;
    setup.limits.capture_stop = 300ms;
    SharingFixture f(setup);
    f.start_ok();
    LoopbackViewer viewer;
    ASSERT_TRUE(f.connect_approved(viewer));

    // Two keys go down, then the injector hangs in the next batch.
    ASSERT_TRUE(viewer.send({wire::Key{"KeyA", true}, wire::Key{"ShiftLeft", true}}));
    ASSERT_TRUE(eventually([] { return host::input::count_held_inputs() == 2; }));
    ASSERT_TRUE(input->hang_in_next_batch(viewer));
    f.capture()->hold_stop();

    const auto began = std::chrono::steady_clock::now();
    auto stopping = [&]() -> asio::awaitable<bool> {
        auto locking = f.control->lock();
        auto guard = co_await std::move(locking);
        auto inner = f.control->stop(std::string("Neden."));
        co_return co_await std::move(inner);
    };
    const bool held = f.run(stopping());
    const auto took = std::chrono::steady_clock::now() - began;
    // Engine (bounded by itself), input 0.4 s, release, capture 0.3 s: well under the real limits.
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(held);
    EXPECT_EQ(host::input::count_held_inputs(), 0u);
    EXPECT_EQ(f.last_state()["running"], false);
    EXPECT_EQ(f.last_state()["notice"], std::string("Neden. ") + kHeldInputAdvice);
    const auto row = f.row("girdi_engellendi");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->detay,
              "Paylaşım durdurulurken uzaktan fare/klavyeyi uygulayan bölüm yanıt vermedi; basılı kalan tuş olabilir.");
    EXPECT_TRUE(f.logged("paylaşım durdurulurken girdi iş parçacığı zamanında bitmedi; beklenmeden devam edildi"));
    EXPECT_EQ(f.row("host_durduruldu")->detay, std::string("Neden. ") + kHeldInputAdvice);
    input->unstick();
    f.capture()->release_stop();
}

// The engine's own registration task that does not hear the engine's stop: the engine's
// shutdown gives up on it after its bound, and the stop goes on from there.
class DeafRegistration {
public:
    using Gate = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    host::RegistrationTask task() {
        return [this](rendezvous::RegistrationParams) { return run(); };
    }
    asio::awaitable<void> run() {
        auto gate = std::make_shared<Gate>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mutex_);
            gate_ = gate;
        }
        entered = true;
        co_await gate->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        finished = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The task keeps its own reference; this one must not outlive the runtime.
        if (gate_) gate_->try_send(asio::error_code{}, true);
        gate_.reset();
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};

private:
    std::mutex mutex_;
    std::shared_ptr<Gate> gate_;
};

TEST(LiveHostingControl, StopIsBoundedWhenTheEngineIsStuckInItsOwnShutdown) {
    DeafRegistration deaf;
    SharingFixture f;
    // Let go of the stuck task before the fixture's runtime is taken down, whatever happens.
    struct Release {
        DeafRegistration& d;
        ~Release() { d.release(); }
    } release{deaf};
    {
        std::lock_guard lock(f.mutex);
        f.adjust = [&deaf](host::HostConfig& config) {
            config.rendezvous = rendezvous::RendezvousConfig{"127.0.0.1:9", {}};
            config.registration = deaf.task();
        };
    }
    f.start_ok();
    ASSERT_TRUE(eventually([&] { return deaf.entered.load(); }));
    LoopbackViewer viewer;
    ASSERT_TRUE(f.connect_approved(viewer));
    ASSERT_TRUE(eventually([&] { return f.last_state()["session"].is_object(); }));

    const auto began = std::chrono::steady_clock::now();
    auto stopping = [&]() -> asio::awaitable<bool> {
        auto locking = f.control->lock();
        auto guard = co_await std::move(locking);
        auto inner = f.control->stop(std::nullopt);
        co_return co_await std::move(inner);
    };
    const bool held = f.run(stopping());
    const auto took = std::chrono::steady_clock::now() - began;
    // The engine waits a bounded time for its task and is left behind with it.
    EXPECT_FALSE(deaf.finished.load());
    EXPECT_LT(took, 15s);
    EXPECT_FALSE(held);
    // Reported as every stop is: the viewer told why, the session's end and the stop recorded,
    // the published state off with no notice; nothing else failed.
    ASSERT_TRUE(eventually([&] { return viewer.closed_reason().has_value(); }));
    EXPECT_EQ(viewer.closed_reason(), "Karşı taraf paylaşımı durdurdu.");
    const auto nl = f.last_state();
    EXPECT_EQ(nl["running"], false);
    EXPECT_TRUE(nl["session"].is_null());
    EXPECT_TRUE(nl["notice"].is_null());
    ASSERT_TRUE(f.row("host_durduruldu"));
    EXPECT_FALSE(f.row("host_durduruldu")->detay);
    EXPECT_TRUE(f.row("oturum_bitti"));
    EXPECT_FALSE(f.row("host_hata"));
    EXPECT_FALSE(f.row("girdi_engellendi"));

    // Sharing starts again while the old engine's task is still stuck.
    {
        std::lock_guard lock(f.mutex);
        f.adjust = nullptr;
    }
    f.start_ok();
    EXPECT_EQ(f.last_state()["running"], true);
    deaf.release();
    EXPECT_TRUE(eventually([&] { return deaf.finished.load(); }));
}

// Sharing started again after an update (the shell's start, not a command) runs on a strand of
// its own like the start command's: the engine's tasks (here its registration) inherit it, so a
// completion and a cancellation of theirs never meet on two threads at once.
TEST(LiveHostingControl, TheShellsStartRunsTheEngineOnAStrandLikeTheStartCommand) {
    SharingFixture f;
    std::atomic<int> on_strand{-1};
    {
        std::lock_guard lock(f.mutex);
        f.adjust = [&on_strand](host::HostConfig& config) {
            config.rendezvous = rendezvous::RendezvousConfig{"127.0.0.1:9", {}};
            config.registration = [&on_strand](rendezvous::RegistrationParams) -> asio::awaitable<void> {
                const auto ex = co_await asio::this_coro::executor;
                const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
                on_strand = strand != nullptr && strand->running_in_this_thread() ? 1 : 0;
            };
        };
    }
    std::promise<std::optional<wire::CommandError>> answered;
    f.state->hosting->start_sharing([&answered](std::optional<wire::CommandError> refused) { answered.set_value(refused); });
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto refused = answer.get();
    ASSERT_FALSE(refused) << refused->kind << " " << refused->message;
    ASSERT_TRUE(eventually([&] { return on_strand.load() != -1; }));
    EXPECT_EQ(on_strand.load(), 1);
}

TEST(LiveHostingControl, ALostListenerStopsSharingWithItsNotice) {
    SharingFixture f;
    f.start_ok();
    {
        auto closing = [&]() -> asio::awaitable<void> {
            auto locking = f.control->lock();
        auto guard = co_await std::move(locking);
            f.control->slot()->host->endpoint->close(0, "ag gitti");
        };
        f.run(closing());
    }
    ASSERT_TRUE(eventually([&] { return f.last_state()["running"] == false; }));
    EXPECT_EQ(f.last_state()["notice"],
              "Paylaşım beklenmedik şekilde durdu: bu bilgisayar artık bağlantı kabul edemiyordu (ağ bağlantısı "
              "kesilmiş ya da değişmiş olabilir). Paylaşımı yeniden açın.");
    ASSERT_TRUE(f.row("host_hata"));
    EXPECT_TRUE(f.logged("paylaşım: dinleme beklenmedik şekilde durdu; paylaşım kapatılıyor"));
}

TEST(LiveHostingControl, AUserStopIsNotTakenForALostListener) {
    SharingFixture f;
    f.start_ok();
    f.run(f.state->hosting->stop_sharing(std::nullopt));
    f.start_ok();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(f.last_state()["running"]);
    EXPECT_FALSE(f.row("host_hata"));
}

TEST(LiveHostingControl, AFaultOfAnEarlierRunDoesNotStopTheCurrentOne) {
    SharingFixture f;
    f.start_ok();
    f.run(f.state->hosting->stop_sharing(std::nullopt));
    f.start_ok();
    f.run(f.control->stop_after_fault(1));
    EXPECT_TRUE(f.last_state()["running"]);
    f.run(f.control->stop_after_fault(2));
    EXPECT_EQ(f.last_state()["running"], false);
    EXPECT_EQ(f.last_state()["notice"],
              "Uygulamanın bir bölümü beklenmedik şekilde durduğu için paylaşım kapatıldı. Paylaşımı yeniden "
              "açabilirsiniz; sorun yinelenirse uygulamayı kapatıp yeniden açın.");
}

TEST(LiveHostingControl, AFaultOfTheEventThreadIsReportedAndStopsSharing) {
    SharingFixture f;
    f.start_ok();
    // The capture job's state changes; the desktop fails while it is published.
    {
        std::lock_guard lock(f.desktop->mutex);
        f.desktop->throw_on = "ryn://host-event";
    }
    f.capture()->state->set(media::source::CaptureState::failed({"yok", media::source::CaptureFailureKind::MonitorLost}));
    ASSERT_TRUE(eventually([&] { return f.last_state()["running"] == false; }));
    EXPECT_TRUE(f.row("host_hata"));
    EXPECT_EQ(f.row("host_hata")->detay, "Uygulamanın olay işleme bölümü beklenmedik şekilde durdu; paylaşım kapatıldı.");
}

TEST(LiveHostingControl, TheExitTakesARunningSharingApartAndReleasesHeldInput) {
    SharingFixture f;
    f.start_ok();
    wire::InputEvent down = wire::Key{"KeyQ", true};
    host::input::track_held_input(down);
    ASSERT_EQ(host::input::count_held_inputs(), 1u);
    shell::on_exit(f.state.get());
    EXPECT_EQ(host::input::count_held_inputs(), 0u);
    EXPECT_EQ(f.capture()->stop_count(), 1);
    EXPECT_EQ(f.row("host_durduruldu")->detay, "uygulama kapatıldı");
    // The slot is empty: the fixture's own stop finds nothing.
    f.run(f.state->hosting->stop_sharing(std::nullopt));
    EXPECT_EQ(f.capture()->stop_count(), 1);
}

TEST(LiveHostingControl, ARestartKeepsSharingOnWithTheNewSettingsOrExplainsWhyNot) {
    SharingFixture f;
    EXPECT_FALSE(f.run(f.state->hosting->restart_if_running()).was_running);
    f.start_ok();
    // A viewer in session is told that sharing starts again with new settings, not that it stopped.
    LoopbackViewer viewer;
    ASSERT_TRUE(f.connect_approved(viewer));
    auto restarted = f.run(f.state->hosting->restart_if_running());
    EXPECT_TRUE(restarted.was_running);
    EXPECT_FALSE(restarted.error);
    EXPECT_TRUE(f.last_state()["running"]);
    EXPECT_EQ(f.state->sharing_generation.load(), 2u);
    ASSERT_TRUE(eventually([&] { return viewer.closed_reason().has_value(); }));
    EXPECT_EQ(viewer.closed_reason(), "Karşı taraf paylaşımı yeni ayarlarla yeniden başlattı. Yeniden bağlanabilirsiniz.");
    // The user here, who saved the settings, is told the same in the notice and the record.
    constexpr std::string_view kRestartEnd = "Paylaşım yeni ayarlarla yeniden başlatıldığı için oturum kapandı.";
    ASSERT_TRUE(eventually([&] { return f.row("oturum_bitti").has_value(); }));
    EXPECT_NE(f.row("oturum_bitti")->detay->find(kRestartEnd), std::string::npos) << *f.row("oturum_bitti")->detay;
    bool told = false;
    for (const auto& p : f.desktop->payloads("ryn://host-event")) {
        const auto notice = nlohmann::json::parse(p);
        if (notice["tip"] == "oturum_bitti") {
            EXPECT_EQ(notice["message"], kRestartEnd) << p;
            told = true;
        }
    }
    EXPECT_TRUE(told);

    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().needs_review = true;
    }
    restarted = f.run(f.state->hosting->restart_if_running());
    EXPECT_TRUE(restarted.was_running);
    ASSERT_TRUE(restarted.error);
    EXPECT_EQ(restarted.error->kind, "settings_review");
    EXPECT_EQ(f.last_state()["running"], false);
    EXPECT_EQ(f.last_state()["notice"], "Paylaşım yeni ayarlarla yeniden açılamadığı için kapatıldı. " + restarted.error->message);
}

// A key a viewer left down when a restart stopped sharing (the input worker hangs, so the stop
// cannot be sure it was released): the advice joins the notice of the new run, or follows the
// reason the new run could not start.
TEST(LiveHostingControl, ARestartAddsTheHeldKeyAdviceToTheOtherNotices) {
    static StuckInput* const inputs = new StuckInput[2];
    const std::string share_notice = "Paylaşım klasörü açılamadığı için dosya paylaşımı kapalı. Ayarlar'dan başka bir klasör seçin.";
    for (bool start_fails : {false, true}) {
        SCOPED_TRACE(start_fails);
        StuckInput* input = &inputs[start_fails ? 1 : 0];
        SharingFixture::Setup setup;
        setup.input = input;
        setup.limits.input_thread = 400ms;
        SharingFixture f(setup);
        {
            std::lock_guard lock(f.settings->mutex());
            f.settings->settings().file_sharing = true;
            f.settings->settings().share_dir = f.dir.path().string();  // refused: the start leaves a notice
        }
        EXPECT_EQ(f.start_ok().notice, share_notice);
        LoopbackViewer viewer;
        ASSERT_TRUE(f.connect_approved(viewer));
        ASSERT_TRUE(viewer.send({wire::Key{"ControlLeft", true}}));
        ASSERT_TRUE(eventually([] { return host::input::count_held_inputs() == 1; }));
        ASSERT_TRUE(input->hang_in_next_batch(viewer));
        if (start_fails) {
            std::lock_guard lock(f.settings->mutex());
            f.settings->settings().needs_review = true;
        }
        auto restarted = f.run(f.state->hosting->restart_if_running());
        EXPECT_EQ(host::input::count_held_inputs(), 0u);
        if (start_fails) {
            ASSERT_TRUE(restarted.error);
            EXPECT_EQ(f.last_state()["running"], false);
            EXPECT_EQ(f.last_state()["notice"], "Paylaşım yeni ayarlarla yeniden açılamadığı için kapatıldı. " +
                                                    restarted.error->message + " " + kHeldInputAdvice);
        } else {
            EXPECT_FALSE(restarted.error);
            EXPECT_EQ(f.last_state()["running"], true);
            EXPECT_EQ(f.last_state()["notice"], share_notice + " " + kHeldInputAdvice);
        }
        input->unstick();
    }
}

TEST(LiveHostingControl, ResumeAfterUpdateStartsThroughTheShellInterface) {
    SharingFixture f;
    std::promise<std::optional<wire::CommandError>> answered;
    f.state->hosting->start_sharing([&](std::optional<wire::CommandError> e) { answered.set_value(e); });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_TRUE(f.state->hosting->running_or_starting());
}

// A fault inside one of hosting's own tasks is not lost with the task: it is counted and leaves
// the crash marker like any other, and the watcher turns it into a row for the user.
TEST(LiveHostingControl, AFaultInAHostingTaskReachesTheFaultHook) {
    crash::install_task_fault_handler();
    SharingFixture f;
    f.start_ok();
    asio::io_context watching;
    auto watcher = shell::start_fault_watcher(watching, f.state, [](const std::string&, const std::string&) {}, 20ms);
    std::thread watcher_thread([&] { watching.run(); });
    const std::uint32_t before = crash::g_panic_count.load();
    {
        std::lock_guard lock(f.desktop->mutex);
        f.desktop->throw_on = "ryn://host-state";
    }
    f.state->hosting->stop_sharing_from_tray();
    EXPECT_TRUE(ryn::testing::eventually([&] { return crash::g_panic_count.load() != before; }));
    EXPECT_TRUE(ryn::testing::eventually([&] { return f.row("uygulama_hatasi").has_value(); }));
    const auto data = logs::current_data_dir();
    ASSERT_TRUE(data);
    EXPECT_TRUE(std::filesystem::exists(*data / crash::kCrashMarkerFile));
    {
        std::lock_guard lock(f.desktop->mutex);
        f.desktop->throw_on.clear();
    }
    watcher->stop();
    watcher_thread.join();
}

// File events have room of their own: while the event thread is held up and the engine's event
// channel is full of other events, finished transfers are all recorded: the first with a row and
// a notice at once, the rest of the burst in their sum once its window is over.
TEST(LiveHostingControl, FileEventsAreNotCrowdedOutByOtherHostEvents) {
    SharingFixture f;
    {
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().file_sharing = true;
    }
    std::shared_ptr<files::host::TransferRegistry> registry;
    std::shared_ptr<host::HostEventChannel> engine_events;
    f.adjust = [&](host::HostConfig& config) {
        registry = config.files;
        engine_events = config.events;
    };
    std::atomic<bool> hold{true};
    std::atomic<bool> held{false};
    f.desktop->before_emit = [&](std::string_view name, const std::string& payload) {
        if (name != "ryn://host-event" || payload.find("dosya_gonderildi") == std::string::npos) return;
        held = true;
        while (hold) std::this_thread::sleep_for(1ms);
    };
    f.start_ok();
    ASSERT_TRUE(registry);
    ASSERT_TRUE(engine_events);
    auto sent = [&](int i) {
        return files::host::FileActivity{files::host::FileActivityKind::Sent, "dosya-" + std::to_string(i) + ".bin", std::nullopt,
                                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 5000), 10, true};
    };
    // The event thread stops at the first transfer's notice.
    registry->offer_event(sent(0));
    ASSERT_TRUE(ryn::testing::eventually([&] { return held.load(); }));
    // Other events fill everything between the engine and the held thread.
    for (int i = 0; i < 800; ++i) {
        (void)engine_events->try_send(host::HostEvent{host::event::ConsentClosed{1000000u + i, host::ConsentOutcome::denied}, 0});
    }
    for (int i = 1; i <= 100; ++i) registry->offer_event(sent(i));
    hold = false;
    auto notices = [&] {
        int n = 0;
        for (const auto& p : f.desktop->payloads("ryn://host-event")) n += nlohmann::json::parse(p)["tip"] == "dosya_gonderildi";
        return n;
    };
    EXPECT_TRUE(ryn::testing::eventually([&] { return notices() >= 1; }));
    auto transfers = [&] {
        std::uint64_t n = 0;
        const auto rows = app::audit::read_audit_tail(*f.state->audit, 5000);
        for (const auto& r : rows ? *rows : std::vector<app::audit::AuditRow>{}) {
            if (r.tip != "dosya_gonderildi") continue;
            const auto at = r.detay ? r.detay->rfind(" (") : std::string::npos;
            n += at == std::string::npos ? 1 : std::stoull(r.detay->substr(at + 2));
        }
        return n;
    };
    EXPECT_TRUE(ryn::testing::eventually([&] { return transfers() == 101; })) << transfers();
}

// Audit rows that cannot be written are announced as a host notice and in the host state's
// notice, not only on the records page; so is the recovery.
TEST(LiveHostingControl, AuditWriteFailuresAreAnnouncedAndSoIsTheirEnd) {
    SharingFixture f;
    f.start_ok();
    shell::install_audit_notifier(f.state, f.control->runtime(), [&f](std::string_view name, std::string payload) {
        f.desktop->emit(name, std::move(payload));
    });
    auto exec = [&](const char* sql) {
        std::lock_guard lock(f.state->audit->connection_mutex());
        ASSERT_EQ(sqlite3_exec(f.state->audit->connection(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    };
    auto notices = [&] {
        std::vector<std::string> tips;
        for (const auto& p : f.desktop->payloads("ryn://host-event")) {
            tips.push_back(nlohmann::json::parse(p)["tip"].get<std::string>());
        }
        return tips;
    };
    const audit::AuditRowInput row{"deneme", "host", std::nullopt, std::nullopt, std::nullopt};
    const std::string failing_text = audit::audit_state_text(true).message;

    exec("ALTER TABLE denetim RENAME TO eski");
    audit::audit_insert(*f.state->audit, row);
    // The notice, then the host state that carries the failure.
    ASSERT_TRUE(ryn::testing::eventually([&] { return !notices().empty() && f.last_state()["notice"] == failing_text; }));
    EXPECT_EQ(notices(), std::vector<std::string>{"kayit_yazilamadi"});
    EXPECT_EQ(nlohmann::json::parse(f.desktop->payloads("ryn://host-event").back())["message"], failing_text);
    EXPECT_EQ(f.last_state()["notice"], failing_text);
    const auto page = f.desktop->payloads("ryn://audit-state");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(page[0])["failing"], true);

    exec("ALTER TABLE eski RENAME TO denetim");
    audit::audit_insert(*f.state->audit, row);
    ASSERT_TRUE(ryn::testing::eventually([&] { return notices().size() == 2 && f.last_state()["notice"] == nullptr; }));
    EXPECT_EQ(notices(), (std::vector<std::string>{"kayit_yazilamadi", "kayit_duzeldi"}));
    EXPECT_EQ(f.desktop->payloads("ryn://audit-state").size(), 2u);
}

// The program's state (and hosting control in it) goes after the runtime: the control's lock and
// stop messages must not belong to the runtime, and its tasks have ended once it ran dry.
TEST(LiveHostingControl, HostingControlOutlivesTheRuntimeItRanOn) {
    testing::TempDir dir;
    auto audit = std::make_shared<audit::AuditLog>(std::move(*audit::open_memory_audit_db(true)), true);
    settings::Settings s;
    s.port = 0;
    s.bind_addr = std::array<std::uint8_t, 4>{127, 0, 0, 1};
    s.internet_enabled = false;
    auto protector = std::make_shared<platform::protect::SecretboxProtector>(
        std::vector<std::shared_ptr<platform::protect::MasterKeyStore>>{std::make_shared<ryn::testing::FakeKeyStore>()});
    auto settings = std::make_shared<settings::SettingsStore>(s, dir.path(), protector, false);
    auto state = std::make_shared<shell::AppState>(dir.path(), identity::DeviceIdentity::generate(), audit, settings,
                                            std::vector<shell::AppNotice>{}, std::nullopt);
    auto capture = std::make_shared<testing::ScriptedSharingCapture>();
    {
        asio::io_context runtime;
        auto work = asio::make_work_guard(runtime);
        std::thread worker([&runtime] { runtime.run(); });
        HostingOptions options;
        options.start_capture = [capture](const media::source::CaptureConfig&)
            -> base::Result<std::shared_ptr<SharingCapture>, media::source::CaptureFailure> { return std::shared_ptr<SharingCapture>(capture); };
        options.input_backend = &testing::process_fake_input();
        options.monitor_names = [] { return std::vector<std::optional<std::string>>{std::string("EKRAN-1")}; };
        options.log = [](const std::string&) {};
        state->hosting = std::make_shared<LiveHostingControl>(
            commands::hosting_environment(*state, runtime.get_executor(), std::make_shared<testing::FakeHostingDesktop>()),
            std::move(options));
        auto started = testing::spawn_for_future(runtime, state->hosting->start());
        ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(started.get());
        // A start waiting for the lock while the end takes it: it is refused, not left behind.
        auto ending = testing::spawn_for_future(runtime, [](shell::AppState& app) -> asio::awaitable<bool> {
            co_await app.hosting->shut_down();
            co_return true;
        }(*state));
        auto late = testing::spawn_for_future(runtime, state->hosting->start());
        ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(late.get());
        EXPECT_FALSE(state->hosting->host_state().running);
        EXPECT_EQ(capture->stop_count(), 1);
        work.reset();
        worker.join();
    }
    // The runtime is gone; the control still takes answers and goes without touching it.
    EXPECT_FALSE(state->hosting->consent_respond((std::uint64_t{1} << 32) | 1, true));
    state->hosting.reset();
    state.reset();
}

}  // namespace
}  // namespace ryn::app::hosting
