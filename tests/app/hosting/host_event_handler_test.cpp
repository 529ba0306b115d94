/*
 * Drives a HostEventHandler with hand-made hosting events and checks the audit rows it writes, the
 * notices it sends to the desktop, the hosting state and the video targets it sets. Each test
 * builds a HandlerFixture, passes events through apply or a queue given to run, then reads the
 * audit log back. Time comes from the fixture's now field, so a test ends a window by adding to it
 * instead of waiting. Much of the file concerns repeated events: the first gets a row at once and
 * later ones are held and written as one counted row when the window, the session or the run ends.
 */
#include "testing/fake_key_store.hpp"
#include "app/hosting/host_event_handler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/protect/protect.hpp"
#include "testing/eventually.hpp"
#include "testing/host/fake_hosting_desktop.hpp"
#include "testing/temp_dir.hpp"

namespace ryn::app::hosting {
namespace {

using namespace std::chrono_literals;

// The links set up here capture this, so the fixture has to stay where it was built: a moved one
// would leave the handler calling into the old object. The lambdas may refer to fields declared
// after handler because every field is initialised before the constructor body runs.
struct HandlerFixture {
    HandlerFixture() {
        auto protector = std::make_shared<platform::protect::SecretboxProtector>(
            std::vector<std::shared_ptr<platform::protect::MasterKeyStore>>{std::make_shared<ryn::testing::FakeKeyStore>()});
        settings = std::make_shared<settings::SettingsStore>(settings::Settings{}, dir.path(), protector, false);
        audit = std::make_shared<audit::AuditLog>(std::move(*audit::open_memory_audit_db(true)), true);
        desktop = std::make_shared<ryn::testing::FakeHostingDesktop>();
        // The last dependency reports an empty list of local addresses, so nothing here depends on
        // the network setup of the machine running the tests.
        hosting = std::make_shared<Hosting>(HostingDeps{settings, audit, {}, desktop, [] {
                                                            return std::vector<rendezvous::LocalAddress>{};
                                                        }});
        HostEventLinks links;
        // The generation becomes the first half of session and consent keys: an event with id 9 is
        // known to the hosting state as request_key(2, 9). Tests that build keys by hand must use
        // the same 2.
        links.generation = 2;
        links.clock = [this] { return now; };
        // A constant wall clock, apart from the steady clock above, lets a test compare a
        // session's started_at with an exact number.
        links.unix_millis = [] { return std::int64_t{1700000000000}; };
        // Targets are collected in call order, so a test can check the whole history and notice an
        // extra call as well as a wrong value.
        links.set_video_targets = [this](VideoTargets t) { targets.push_back(t); };
        links.notify_input_session_end = [this] { ++session_ends; };
        links.log = [this](const std::string& line) { log.push_back(line); };
        handler = std::make_unique<HostEventHandler>(hosting, links);
    }
    // Rows oldest first.
    std::vector<audit::AuditRow> rows() {
        // The tail comes newest first and is turned round for the tests. At most 500 rows are
        // read, so a test that could write more must read the log itself, or the oldest rows would
        // be missing without a sign. A failed read gives an empty list, which looks the same as an
        // empty log.
        auto r = audit::read_audit_tail(*audit, 500);
        std::vector<audit::AuditRow> out = r ? *r : std::vector<audit::AuditRow>{};
        std::reverse(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> tips() {
        std::vector<std::string> out;
        for (const auto& r : rows()) out.push_back(r.tip);
        return out;
    }
    // The same fill byte gives the same fingerprint, so a test can call peer again with that byte
    // to get the device_id it expects in a row.
    static identity::PeerIdentity peer(std::uint8_t fill) {
        identity::Fingerprint fp{};
        fp.fill(fill);
        return identity::PeerIdentity::from_fingerprint(fp);
    }
    // The default port 40000 shows up in the expected row texts, and tests about file transfers
    // use it again so that the transfer's endpoint equals the session's address.
    static host::admission::SocketAddress addr(const char* ip, std::uint16_t port = 40000) {
        return host::admission::SocketAddress(asio::ip::make_address(ip), port);
    }
    // Passing std::nullopt for the peer stands for a viewer whose identity is not known; leaving
    // it out gives peer(1). The address is fixed, so refusals sent through this helper differ just
    // in reason, peer and relaying.
    void refuse(host::admission::RefusalReason reason, std::optional<identity::PeerIdentity> p = peer(1), bool relayed = false) {
        handler->apply({host::HostEvent{host::event::Refused{p, addr("203.0.113.9"), std::nullopt, reason, relayed}}});
    }

    // Declared first and so destroyed last: the directory outlives the settings store that was
    // given its path.
    ryn::testing::TempDir dir;
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<audit::AuditLog> audit;
    std::shared_ptr<ryn::testing::FakeHostingDesktop> desktop;
    std::shared_ptr<Hosting> hosting;
    std::unique_ptr<HostEventHandler> handler;
    // A plain field read by the handler through the clock link. It must not be changed while
    // another thread is inside run, as that would be a data race.
    std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
    std::vector<VideoTargets> targets;
    std::vector<std::string> log;
    int session_ends = 0;
};

TEST(HostEventHandler, RefusalFloodsAreCutToTheirWindowsAndSummarisedWhenTheWindowRestarts) {
    HandlerFixture f;
    for (int i = 0; i < 25; ++i) f.refuse(host::admission::refusal::Version{1});
    for (int i = 0; i < 3; ++i) f.refuse(host::admission::refusal::PinFailed{});  // a window of their own
    const auto tips = f.tips();
    EXPECT_EQ(std::count(tips.begin(), tips.end(), "baglanti_reddedildi"), 20);
    EXPECT_EQ(std::count(tips.begin(), tips.end(), "pin_hatali"), 3);
    // 20 version refusals and 3 PIN refusals make 23: a refusal that is cut from the log raises no
    // notice on the desktop either.
    EXPECT_EQ(f.desktop->payloads("ryn://host-event").size(), 23u);

    // Moving the clock writes nothing by itself here. The next refusal finds its window over, so
    // the summary of the old window is written first and the refusal's own row follows it.
    f.now += 60s;
    f.refuse(host::admission::refusal::Version{1});
    const auto rows = f.rows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[rows.size() - 2].tip, "kayit_ozet");
    // 25 refusals less the 20 written one by one leaves 5 for the summary.
    EXPECT_EQ(rows[rows.size() - 2].detay, "Çok sık yinelenen 5 benzer olay tek tek yazılmadı.");
    EXPECT_EQ(rows.back().tip, "baglanti_reddedildi");
    EXPECT_EQ(rows.back().karsi, f.peer(1).device_id);
    EXPECT_EQ(rows.back().detay, "203.0.113.9:40000 · uygulama sürümü uyumsuz");
}

TEST(HostEventHandler, RefusalRowsAndNoticesByReason) {
    HandlerFixture f;
    // These three reasons leave no row. A consent question that times out gets its row from the
    // ConsentClosed event, as the next test shows, so a row for the refusal as well would record
    // it twice.
    f.refuse(host::admission::refusal::ConsentDenied{});
    f.refuse(host::admission::refusal::ConsentTimeout{});
    f.refuse(host::admission::refusal::Silent{});
    EXPECT_TRUE(f.rows().empty());
    // The question for the code is a step of the connection, not a refusal.
    f.refuse(host::admission::refusal::PinRequired{});
    EXPECT_EQ(f.tips(), std::vector<std::string>{"erisim_kodu_istendi"});
    EXPECT_TRUE(f.desktop->payloads("ryn://host-event").empty());
    f.refuse(host::admission::refusal::TooMany{}, std::nullopt, true);
    const auto row = f.rows().back();
    EXPECT_EQ(row.karsi, "internet aktarıcısı üzerinden");
    // A missing fingerprint and an empty one are both accepted as "none".
    EXPECT_FALSE(row.parmak_izi.has_value() && !row.parmak_izi->empty());
    EXPECT_EQ(row.detay, "internet aktarıcısı üzerinden · aynı anda çok fazla bağlantı isteği geldi");
}

TEST(HostEventHandler, ConsentOutcomesWriteTheirRowsAndAnApprovedViewerWhoLeftIsNoticed) {
    HandlerFixture f;
    const auto p = f.peer(7);
    f.handler->apply({host::HostEvent{host::event::ConsentRequested{p, f.addr("10.1.2.3"), std::string("Can"), 9, false}}});
    // The open question is put into the hosting state by hand, under the key the handler derives
    // from generation 2 and request id 9, so that closing request 9 has something to clear.
    f.hosting->with_state([](HostingState& s) { s.consent_key = request_key(2, 9); });
    f.handler->apply({host::HostEvent{host::event::ConsentClosed{9, host::ConsentOutcome::viewer_left}}});
    // Request 10 was never announced. Its closing must still write a row, but one without a
    // counterpart.
    f.handler->apply({host::HostEvent{host::event::ConsentClosed{10, host::ConsentOutcome::timeout}}});
    const auto rows = f.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].tip, "onay_istegi");
    EXPECT_EQ(rows[0].detay, "10.1.2.3:40000 · bildirdiği ad: Can");
    EXPECT_EQ(rows[1].tip, "onay_vazgecildi");
    // The closing event carries just the id and the outcome, so the viewer's identity has to be
    // remembered from ConsentRequested and looked up by id 9.
    EXPECT_EQ(rows[1].karsi, p.device_id);
    EXPECT_EQ(rows[2].tip, "onay_zaman_asimi");
    EXPECT_FALSE(rows[2].karsi.has_value() && !rows[2].karsi->empty());
    EXPECT_EQ(f.desktop->payloads("ryn://host-event").size(), 1u);
    EXPECT_FALSE(f.hosting->with_state([](HostingState& s) { return s.consent_key; }));
    // The window showing the question is told about both closings, the unannounced request 10
    // included, while the host-event notice above is raised once.
    EXPECT_EQ(f.desktop->payloads("ryn://consent-closed").size(), 2u);
}

TEST(HostEventHandler, SessionStartRecordsTheViewerSetsVideoTargetsAndItsEndRestoresThem) {
    HandlerFixture f;
    {
        // The lock is held for this block alone. The event applied after it changes the same
        // seen_viewers list, so the test must have let go of the mutex by then.
        std::lock_guard lock(f.settings->mutex());
        f.settings->settings().quality = settings::VideoQuality::High;
        // Fills the list with 128 distinct fingerprints, the values 1000 to 1127, to bring it to
        // the length at which a new viewer pushes out an old one.
        for (int i = 0; i < 128; ++i) {
            f.settings->settings().seen_viewers.push_back(*identity::parse_fingerprint_hex(fmt::format("{:064x}", i + 1000)));
        }
    }
    auto p = f.peer(0xAB);
    f.handler->apply({host::HostEvent{host::event::SessionStarted{p, f.addr("192.168.1.20"), std::nullopt, 5, false}}});
    auto snap = f.hosting->snapshot();
    ASSERT_TRUE(snap.session);
    EXPECT_EQ(snap.session->session_id, request_key(2, 5));
    EXPECT_EQ(snap.session->started_at, 1700000000000);
    {
        std::lock_guard lock(f.settings->mutex());
        const auto& seen = f.settings->settings().seen_viewers;
        ASSERT_EQ(seen.size(), 128u);
        EXPECT_EQ(identity::encode_hex_lower(seen.front()), "abababababababababababababababababababababababababababababababab");
        // The new viewer goes to the front and the length stays 128, so the entry at the back,
        // 1127, is dropped and 1126 becomes the last.
        EXPECT_EQ(identity::encode_hex_lower(seen.back()), fmt::format("{:064x}", 1126));
    }
    // A direct session at High quality gets 60 and 25000000. The whole list is compared, so
    // starting a session must set the targets exactly once.
    EXPECT_EQ(f.targets, (std::vector<VideoTargets>{{60, 25000000}}));
    EXPECT_EQ(f.desktop->tooltips.back(), kTooltipSession);

    f.handler->apply({host::HostEvent{host::event::SessionEnded{p, f.addr("192.168.1.20"), 75s, 5, host::SessionEndReason::viewer}}});
    EXPECT_FALSE(f.hosting->snapshot().session);
    // The quality setting is still High, so these lower values come from the session having ended
    // and not from a changed setting.
    EXPECT_EQ(f.targets.back(), (VideoTargets{30, 6000000}));
    EXPECT_EQ(f.session_ends, 1);
    EXPECT_EQ(f.rows().back().detay, "192.168.1.20:40000 · süre 1 dk 15 sn · Bağlanan kişi oturumu kapattı.");
}

TEST(HostEventHandler, ASessionStillOpenWhenTheThreadEndsGetsExactlyOneEndRow) {
    HandlerFixture f;
    // All three events are queued before run is called, so run works through them on the test's
    // own thread and returns because of Finish. The SessionEnded behind it must not lead to a
    // second end row.
    HostingEventQueue queue(256);
    queue.try_push({host::HostEvent{host::event::SessionStarted{f.peer(3), f.addr("198.51.100.4"), std::nullopt, 8, true}}});
    queue.try_push({HostingEvent::Finish{}});
    queue.try_push({host::HostEvent{host::event::SessionEnded{f.peer(3), f.addr("198.51.100.4"), 1s, 8, host::SessionEndReason::stopped}}});
    f.handler->run(queue);
    const auto rows = f.rows();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.tip == "oturum_bitti"; }), 1);
    // The text has no duration, although the queued SessionEnded carries 1s, so this row was made
    // by the handler when the run ended and not from that event.
    EXPECT_EQ(rows.back().detay, "internet aktarıcısı üzerinden · Paylaşım durdurulduğu için oturum kapandı.");
    // Comparing the whole list also shows that ending the run adds no restoring entry, unlike the
    // SessionEnded event in the test above.
    EXPECT_EQ(f.targets, (std::vector<VideoTargets>{{30, 3000000}}));  // relayed, balanced
}

// A download's row says what the host knows: what it handed to the connection, and that the
// viewer did not take the file when the viewer said so, never "Dosya gönderildi" then.
TEST(HostEventHandler, ADownloadTheViewerDidNotTakeIsRecordedWithWhatWasSent) {
    struct Case {
        std::string what;
        // The initialisers below follow the field order: kind, name, hash, viewer's endpoint,
        // bytes handed over, completed, and last whether the viewer said it did not take the file.
        // That last flag alone separates the second case's text from the third's, apart from the
        // size.
        files::host::FileActivity activity;
        std::string tip;
        std::string detay;
    };
    const asio::ip::udp::endpoint from(asio::ip::make_address("192.168.1.31"), 40000);
    using K = files::host::FileActivityKind;
    // Sizes are written in decimal units with a comma, so 71000000 bytes reads 71,0 MB, and a
    // 64-digit hash is cut to its first 16 digits.
    const std::vector<Case> cases = {
        {"an empty file refused", {K::Sent, "bos.txt", std::nullopt, from, 0, false, true}, "dosya_hata",
         "gönderilen: bos.txt · 0 bayt · tamamlanmadı: karşı taraf dosyayı almadı"},
        {"a fill mid-way", {K::Sent, "film.mkv", std::nullopt, from, 71000000, false, true}, "dosya_hata",
         "gönderilen: film.mkv · 71,0 MB · tamamlanmadı: karşı taraf dosyayı almadı"},
        {"a connection gone mid-way", {K::Sent, "film.mkv", std::nullopt, from, 5000000, false, false}, "dosya_hata",
         "gönderilen: film.mkv · 5,0 MB · tamamlanmadı"},
        {"taken", {K::Sent, "rapor.pdf", std::string(64, 'a'), from, 10, true, false}, "dosya_gonderildi",
         "gönderilen: rapor.pdf · 10 bayt · sha256 aaaaaaaaaaaaaaaa"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case is needed: three cases are failed downloads from one
        // endpoint, and in a shared handler the second and third would be held back for a sum
        // instead of getting their own rows.
        HandlerFixture f;
        f.handler->apply({host::HostEvent{host::event::FileActivity{c.activity}}});
        const auto rows = f.rows();
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].tip, c.tip) << c.what;
        EXPECT_EQ(rows[0].detay, c.detay) << c.what;
    }
}

// A viewer repeating a refused download (or upload) cannot write a row per request: failures of
// one session and kind come summed, the first at once, the rest as one row with their count when
// 10 s have passed (with the next event, or on its own: see below), when the session ends and when
// the run ends. The first successful transfer has its row at once.
TEST(HostEventHandler, AFloodOfRefusedFileRequestsWritesABoundedNumberOfRows) {
    HandlerFixture f;
    const auto viewer = f.peer(0x5C);
    // The same address and port as the session started below. File activity carries no identity,
    // so this match is how the rows come to name the viewer.
    const asio::ip::udp::endpoint from(asio::ip::make_address("192.168.1.30"), 40000);
    auto file = [&](files::host::FileActivityKind kind, const std::string& name, bool ok) {
        f.handler->apply({host::HostEvent{host::event::FileActivity{
            files::host::FileActivity{kind, name, std::nullopt, from, ok ? 10u : 0u, ok}}}});
    };
    auto count = [&](const char* tip) {
        const auto tips = f.tips();
        return std::count(tips.begin(), tips.end(), tip);
    };
    using K = files::host::FileActivityKind;
    f.handler->apply({host::HostEvent{host::event::SessionStarted{viewer, f.addr("192.168.1.30"), std::nullopt, 7, false}}});

    // The first failure is written at once and the other 99999 are only counted, which keeps the
    // log small enough for rows() to read whole.
    for (int i = 0; i < 100000; ++i) file(K::Sent, "gizli-" + std::to_string(i) + ".txt", false);
    EXPECT_EQ(count("dosya_hata"), 1);
    file(K::Received, "yukle.bin", false);  // a kind of its own
    file(K::Sent, "rapor.pdf", true);
    EXPECT_EQ(count("dosya_hata"), 2);
    EXPECT_EQ(count("dosya_gonderildi"), 1);

    f.now += 10s;
    file(K::Sent, "gizli.txt", false);  // the window is over: the sum so far is written first
    auto rows = f.rows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().tip, "dosya_hata");
    EXPECT_EQ(rows.back().karsi, viewer.device_id);
    // The sum names the latest file it counted, number 99999, and not the first. The gizli.txt
    // failure that caused it to be written is not part of it; that one opens the next sum.
    EXPECT_TRUE(rows.back().detay->starts_with("gönderilen: gizli-99999.txt")) << *rows.back().detay;
    EXPECT_TRUE(rows.back().detay->ends_with(" · tamamlanmadı (99999 kez)")) << *rows.back().detay;
    EXPECT_EQ(count("dosya_hata"), 3);

    for (int i = 0; i < 4; ++i) file(K::Sent, "gizli.txt", false);
    f.handler->apply(
        {host::HostEvent{host::event::SessionEnded{viewer, f.addr("192.168.1.30"), 30s, 7, host::SessionEndReason::viewer}}});
    rows = f.rows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().tip, "oturum_bitti");
    const auto& last_sum = rows[rows.size() - 2];
    EXPECT_EQ(last_sum.karsi, viewer.device_id);
    EXPECT_TRUE(last_sum.detay->starts_with("gönderilen: gizli.txt")) << *last_sum.detay;
    // Five are the failure that closed the previous window plus the four after it. The sum is
    // written before the session's end row, so the log reads in order.
    EXPECT_TRUE(last_sum.detay->ends_with(" · tamamlanmadı (5 kez)")) << *last_sum.detay;
    EXPECT_EQ(count("dosya_hata"), 4);

    // Failures still summed when the run ends are written then.
    HostingEventQueue queue(8);
    // The ended session took its sums with it, so the first of these three counts as a first
    // failure again and is written at once. The other two wait for Finish: 4 + 1 + 1 gives the 6
    // rows expected below.
    for (int i = 0; i < 3; ++i) file(K::Sent, "son.txt", false);
    queue.try_push({HostingEvent::Finish{}});
    f.handler->run(queue);
    EXPECT_EQ(count("dosya_hata"), 6);
    EXPECT_TRUE(f.rows().back().detay->ends_with(" · tamamlanmadı (2 kez)")) << *f.rows().back().detay;
}

// The sums are bounded too: 64 sources (address and kind) get a sum each; failures of any further
// source share one catch-all sum, whose first failure is written at once and the rest summed.
TEST(HostEventHandler, FileFailuresOfSourcesBeyondTheCapShareOneSum) {
    HandlerFixture f;
    using K = files::host::FileActivityKind;
    // The port is part of the address, so changing it is enough to make a new source.
    auto fail_from = [&](std::uint16_t port) {
        const asio::ip::udp::endpoint from(asio::ip::make_address("192.168.1.30"), port);
        f.handler->apply({host::HostEvent{host::event::FileActivity{
            files::host::FileActivity{K::Sent, "gizli.txt", std::nullopt, from, 0u, false}}}});
    };
    auto failure_rows = [&] {
        const auto tips = f.tips();
        return std::count(tips.begin(), tips.end(), "dosya_hata");
    };
    for (std::uint16_t i = 0; i < 64; ++i) fail_from(static_cast<std::uint16_t>(41000 + i));
    EXPECT_EQ(failure_rows(), 64);  // each source's first failure
    // The 65th and 66th sources: one row for the catch-all sum's first failure, the rest summed.
    for (int i = 0; i < 3; ++i) fail_from(41064);
    // Port 41065 gets no row for its own first failure, because the shared sum was already opened
    // by 41064.
    for (int i = 0; i < 2; ++i) fail_from(41065);
    EXPECT_EQ(failure_rows(), 65);

    f.now += 10s;
    const asio::ip::udp::endpoint lister(asio::ip::make_address("192.168.1.30"), 41000);
    // A successful listing from the first source is no failure itself. It serves as the next
    // event, and it makes the handler write the finished sum of other sources and of another kind
    // of activity.
    f.handler->apply({host::HostEvent{host::event::FileActivity{
        files::host::FileActivity{K::Listed, "", std::nullopt, lister, 0u, true}}}});
    EXPECT_EQ(failure_rows(), 66);  // only the catch-all sum had failures left to write
    std::optional<audit::AuditRow> last;
    // Rows come oldest first, so the loop ends with the newest failure row, the shared sum.
    for (const auto& r : f.rows())
        if (r.tip == "dosya_hata") last = r;
    ASSERT_TRUE(last);
    // Ports 41064 and 41065 failed 3 + 2 times; one of these was written at once, which leaves 4.
    EXPECT_TRUE(last->detay->ends_with(" · tamamlanmadı (4 kez)")) << *last->detay;
}

// The sum of a flood is written once its window is over while the session goes on, though no
// event follows; operations that came counted (their fellows found no room on the way) are
// counted whole.
TEST(HostEventHandler, FileSumsAreWrittenWhenTheirWindowEndsWithNoFurtherEventAndCountEveryOperation) {
    HandlerFixture f;
    const auto viewer = f.peer(0x5D);
    const asio::ip::udp::endpoint from(asio::ip::make_address("192.168.1.31"), 40000);
    using K = files::host::FileActivityKind;
    // The count goes beside the activity in the event and tells how many operations it stands for;
    // bytes is their total.
    auto files = [&](const std::string& name, std::uint64_t count, bool ok = false, std::uint64_t bytes = 0) {
        f.handler->apply({host::HostEvent{host::event::FileActivity{
            files::host::FileActivity{K::Sent, name, std::nullopt, from, bytes, ok}, count}}});
    };
    f.handler->apply({host::HostEvent{host::event::SessionStarted{viewer, f.addr("192.168.1.31"), std::nullopt, 9, false}}});
    files("ilk.txt", 1);
    for (int i = 0; i < 300; ++i) files("gizli-" + std::to_string(i) + ".txt", 1);
    files("sayilan.txt", 99699);  // it and 99,698 more that found no room: 100,000 in all
    // Four completed downloads that came as one (three found no room), 900 bytes together: no one
    // of them has a row of its own to show, so they wait for their sum.
    files("toplu.txt", 4, true, 900);
    // The newest row is still the first failure, so neither the counted failures nor the four
    // downloads were written before their window was over.
    ASSERT_TRUE(f.rows().back().detay->starts_with("gönderilen: ilk.txt")) << *f.rows().back().detay;

    // Set before the thread starts and left alone until it is joined, since the handler reads this
    // field without a lock. The 10 s limit further down is real time and has nothing to do with
    // this clock.
    f.now += 10s;  // the windows are over; the thread finds so on its own
    HostingEventQueue queue(8);
    std::thread events([&] { f.handler->run(queue); });
    auto rows_of = [&](const char* tip) {
        std::vector<audit::AuditRow> out;
        for (const auto& r : f.rows()) {
            if (r.tip == tip) out.push_back(r);
        }
        return out;
    };
    // The result is kept and asserted after the join. A failed ASSERT here would leave the test
    // with the thread still joinable, and destroying such a std::thread ends the whole program.
    const bool written =
        ryn::testing::eventually([&] { return rows_of("dosya_hata").size() == 2 && rows_of("dosya_gonderildi").size() == 1; }, 10s);
    EXPECT_TRUE(rows_of("oturum_bitti").empty()) << "written while the session goes on";
    queue.try_push({HostingEvent::Finish{}});
    events.join();
    ASSERT_TRUE(written);
    // The two failure rows are ilk.txt, written at once, and then the sum, so the sum is the last
    // one. It counts 300 + 99699 = 99999.
    const auto sum = rows_of("dosya_hata").back();
    EXPECT_TRUE(sum.detay->starts_with("gönderilen: sayilan.txt")) << *sum.detay;
    EXPECT_TRUE(sum.detay->ends_with(" (99999 kez)")) << *sum.detay;
    const auto done = rows_of("dosya_gonderildi").back();
    EXPECT_TRUE(done.detay->starts_with("gönderilen: toplu.txt · 900 bayt")) << *done.detay;
    EXPECT_TRUE(done.detay->ends_with(" (4 kez)")) << *done.detay;
    // The session was still open at Finish, so the run closes it with an end row, written after
    // any sums.
    EXPECT_EQ(f.rows().back().tip, "oturum_bitti");
}

// One viewer fetching small files one after another cannot write a row per file: completed
// transfers of a session come summed too (their bytes together), so the owner's older transfer
// records of other sessions stay among those kept.
TEST(HostEventHandler, OneSessionsManyCompletedTransfersCannotPushOutOtherSessionsRecords) {
    HandlerFixture f;
    using K = files::host::FileActivityKind;
    // Runs body between the start and end events of one session. The endpoint passed to it has
    // port 40000, the default of addr, so the transfers are matched to this viewer.
    auto session = [&](std::uint8_t fill, const char* ip, std::uint64_t id, const std::function<void(const asio::ip::udp::endpoint&)>& body) {
        const auto viewer = f.peer(fill);
        f.handler->apply({host::HostEvent{host::event::SessionStarted{viewer, f.addr(ip), std::nullopt, id, false}}});
        body(asio::ip::udp::endpoint(asio::ip::make_address(ip), 40000));
        f.handler->apply({host::HostEvent{host::event::SessionEnded{viewer, f.addr(ip), 60s, id, host::SessionEndReason::viewer}}});
    };
    auto done = [&](const asio::ip::udp::endpoint& from, K kind, const std::string& name, std::uint64_t bytes) {
        f.handler->apply({host::HostEvent{host::event::FileActivity{files::host::FileActivity{kind, name, std::nullopt, from, bytes, true}}}});
    };
    session(0x11, "192.168.1.40", 20, [&](const auto& from) {
        // One download and one upload: each is the first of its kind in the session and gets a row
        // of its own without waiting for a sum.
        done(from, K::Sent, "sozlesme.pdf", 2048);
        f.now += 20s;
        done(from, K::Received, "fatura.pdf", 4096);
    });
    session(0x22, "192.168.1.41", 21, [&](const auto& from) {
        for (int i = 0; i < 25000; ++i) {
            done(from, K::Sent, "k" + std::to_string(i) + ".txt", 10);
            // The clock gains 1 s after every 1000 files, 25 s in all, which reaches into a third
            // window of 10 s. One first row and a sum for each window stay within the limit of 5
            // checked below.
            if (i % 1000 == 999) f.now += 1s;
        }
    });
    audit::audit_prune_at(*f.audit, std::int64_t{1700000000000});
    // Read directly with a high limit, because rows() stops at 500 and would hide a flood of rows.
    // The order is newest first, which is why the upload comes before the download in the expected
    // list below.
    auto kept = audit::read_audit_tail(*f.audit, 100000);
    ASSERT_TRUE(kept);
    std::vector<std::string> first_viewer;
    std::size_t sent_rows = 0;
    std::uint64_t sent_files = 1;  // the first row's own
    for (const auto& r : *kept) {
        if (r.karsi == f.peer(0x11).device_id && r.tip != "oturum_basladi" && r.tip != "oturum_bitti") first_viewer.push_back(r.tip);
        if (r.karsi == f.peer(0x22).device_id && r.tip == "dosya_gonderildi") {
            ++sent_rows;
            // A sum ends in " (N kez)": the position is moved past the space and the bracket, and
            // stoull stops at the first character that is no digit. A row without a count adds
            // nothing, so the total reaches 25000 only if a single row, the one counted in
            // advance, lacks one.
            if (const auto at = r.detay->find(" ("); at != std::string::npos) sent_files += std::stoull(r.detay->substr(at + 2));
        }
    }
    EXPECT_EQ(first_viewer, (std::vector<std::string>{"dosya_alindi", "dosya_gonderildi"}));
    EXPECT_LE(sent_rows, 5u) << "a row per window of 10 s, not per file";
    EXPECT_EQ(sent_files, 25000u);
}

TEST(HostEventHandler, CaptureAndInternetChangesAreAppliedOnceEach) {
    HandlerFixture f;
    std::vector<bool> failed;
    HostEventLinks links;
    links.set_capture_failed = [&](bool v) { failed.push_back(v); };
    // The new handler shares the fixture's Hosting, so its rows still reach the same audit log,
    // but just one link is set and the fixture's own links no longer apply.
    f.handler = std::make_unique<HostEventHandler>(f.hosting, links);
    using K = media::source::CaptureState::Kind;
    for (auto s : {media::source::CaptureState::idle(), media::source::CaptureState::of(K::Capturing), media::source::CaptureState::of(K::Capturing),
                   media::source::CaptureState::failed({"x", media::source::CaptureFailureKind::Encoder}),
                   media::source::CaptureState::failed({"x", media::source::CaptureFailureKind::Encoder}),
                   media::source::CaptureState::failed({"y", media::source::CaptureFailureKind::Encoder})}) {
        f.handler->apply({s});
    }
    // Six states give four calls: the second Capturing and the second failure "x" repeat the state
    // before them and are dropped. Failure "y" counts as a change because its text differs, though
    // the kind is the same.
    EXPECT_EQ(failed, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(f.tips(), (std::vector<std::string>{"yakalama_hata", "yakalama_hata"}));
    // The log keeps the raw reason, while the notice in the snapshot below shows a sentence for
    // the user and leaves the reason out.
    EXPECT_EQ(f.rows().back().detay, "Encoder: y");
    EXPECT_EQ(f.hosting->snapshot().capture, (CaptureNotice{"failed", std::string("encoder"),
                                                             std::string("Ekran görüntüsü gönderime hazırlanamadı. Paylaşımı yeniden başlatmayı deneyin.")}));

    using R = rendezvous::RegistrationState;
    const R registered{R::Kind::Registered, f.addr("198.51.100.1", 5000), ""};
    // Connecting between two Registered states is no loss: it writes no row, and neither does the
    // Registered after it. Only the failure closes the connection in the records, and the last
    // Registered opens it again.
    for (auto s : {registered, R{R::Kind::Connecting, {}, ""}, registered, R{R::Kind::Failed, {}, "sunucu yok"}, registered}) {
        f.handler->apply({s});
    }
    auto tips = f.tips();
    // The first two rows are the capture failures from above and are skipped.
    EXPECT_EQ(std::vector<std::string>(tips.begin() + 2, tips.end()),
              (std::vector<std::string>{"internet_acik", "internet_kapali", "internet_acik"}));
}

// A server the user set up is named by its address in the records, the built-in one as before;
// the record says in words what was seen, with no code of the program's own beside it.
TEST(HostEventHandler, InternetLossNamesASelfHostedServerByItsAddress) {
    using R = rendezvous::RegistrationState;
    // The incoming text names the built-in server in its first sentence. When the state carries a
    // server address, the record must show that address in place of the name and keep the rest of
    // the text.
    const std::string closing = "Molvenia bağlantı sunucusu kapandığını bildirdi. Sunucu yeniden açılınca kendiliğinden bağlanılacak.";
    for (const auto& [server, named] : std::vector<std::pair<std::string, std::string>>{
             {"rv.ornek.net:47625", "rv.ornek.net:47625 bağlantı sunucusu kapandığını bildirdi."},
             {"", "Molvenia bağlantı sunucusu kapandığını bildirdi."}}) {
        HandlerFixture f;
        // Failed is the first state this handler sees, and it still gets its row although there
        // was no registration to lose.
        f.handler->apply({R{R::Kind::Failed, {}, closing, server}});
        ASSERT_FALSE(f.rows().empty());
        EXPECT_EQ(f.rows().back().tip, "internet_kapali");
        EXPECT_EQ(f.rows().back().detay, "Bu bilgisayara internetten ulaşılamıyor · " + named +
                                             " Sunucu yeniden açılınca kendiliğinden bağlanılacak.");
    }
}

}  // namespace
}  // namespace ryn::app::hosting
