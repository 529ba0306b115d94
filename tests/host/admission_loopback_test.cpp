#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "testing/co_assert.hpp"
#include "testing/host/host_session_fakes.hpp"
#include "identity/access_code.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "testing/host/fake_capture_backend.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/pipeline_fixtures.hpp"
#include "wire/close_codes.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::base;
using namespace ryn::host;
using namespace ryn::host::admission;
using namespace ryn::host::session;
using namespace ryn::testing;

namespace {

struct HostFixture {
    asio::io_context& io;
    identity::DeviceIdentity host_id = make_identity(1);
    std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
    std::shared_ptr<ScriptedVideoSource> video = std::make_shared<ScriptedVideoSource>();
    std::shared_ptr<HostEventChannel> events;
    std::shared_ptr<InputSink> input;
    std::unique_ptr<HostHandle> host;
    ryn::net::quic::EndpointPtr viewer_ep;

    explicit HostFixture(asio::io_context& i) : io(i) {
        events = HostEventChannel::create(io.get_executor(), 256);
        input = std::make_shared<InputSink>(io.get_executor(), 64);
    }

    HostConfig base_config() {
        HostConfig c;
        c.host_name = "Ofis\x07 Bilgisayarı";
        c.bind_addr = SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        c.events = events;
        c.video = video;
        c.input_tx = input;
        c.consent_timeout = 300ms;
        c.refusal_cooldown = 10s;
        return c;
    }

    asio::awaitable<void> start(HostConfig c) {
        auto h = co_await start_host(std::move(c), host_id, consent);
        EXPECT_TRUE(h.has_value());
        host = std::move(*h);
        auto ep = ryn::net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
        EXPECT_TRUE(ep.has_value());
        viewer_ep = *ep;
    }

    // Starts with `video` as the source and a consent time-out that no test step reaches.
    asio::awaitable<void> start_with_video(std::shared_ptr<ryn::media::source::VideoSource> source) {
        auto c = base_config();
        c.video = std::move(source);
        c.consent_timeout = 20s;
        co_await start(std::move(c));
    }

    // The first message of the next viewer (kept out of co_await expressions, whose temporaries
    // g++ 12 may destroy twice).
    ryn::wire::ViewerControl pending;
    void prepare(ryn::wire::ViewerControl first) { pending = std::move(first); }

    asio::awaitable<ViewerOutcome> viewer(const identity::DeviceIdentity& id,
                                          std::function<asio::awaitable<void>()> after_handshake = {}) {
        auto first = std::move(pending);
        co_return co_await raw_viewer(viewer_ep, host->local_addr, id, std::move(first), std::move(after_handshake));
    }
};

void expect_refusal(const ViewerOutcome& v, std::uint16_t code, const std::string& text, std::uint64_t close_code) {
    ASSERT_TRUE(v.reply.has_value());
    auto* d = std::get_if<ryn::wire::Denied>(&*v.reply);
    ASSERT_NE(d, nullptr) << ryn::wire::debug_text(*v.reply);
    EXPECT_EQ(d->code, code);
    EXPECT_EQ(d->reason, text);
    ASSERT_TRUE(v.close.has_value());
    EXPECT_EQ(v.close->kind, ryn::net::quic::CloseKind::application);
    EXPECT_EQ(v.close->code, close_code);
    EXPECT_EQ(v.close->reason, "baglanti kabul edilmedi");
}

TEST(HostLoopback, RefusalsArriveInTheChainsOrderAndACorrectViewerGetsVideo) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        HostFixture f(io);
        auto cfg = f.base_config();
        auto hash = identity::make_pin_hash("123456");
        EXPECT_TRUE(hash.has_value());
        cfg.pin_hash = *hash;
        co_await f.start(std::move(cfg));
        const auto viewer = make_identity(2);

        // Version is checked first, even before the access code.
        f.prepare(hello("000000", 3));
        auto v = co_await f.viewer(viewer);
        expect_refusal(v, 1,
                       "Karşı bilgisayardaki uygulama sürümü sizinkiyle uyumlu değil. İki bilgisayarda da uygulamayı "
                       "güncelleyin.",
                       ryn::wire::close_code::kVersionMismatch);
        f.prepare(hello());
        v = co_await f.viewer(viewer);
        expect_refusal(v, 3, "Bu bilgisayara bağlanmak için erişim kodu (PIN) gerekiyor.",
                       ryn::wire::close_code::kAccessCodeRefused);
        f.prepare(hello("654321"));
        v = co_await f.viewer(viewer);
        expect_refusal(v, 4, "Erişim kodu (PIN) yanlış.", ryn::wire::close_code::kAccessCodeRefused);

        // The right code reaches the consent prompt; the user refuses: cool-down follows.
        f.consent->auto_answer = 1;
        f.prepare(hello("123456"));
        v = co_await f.viewer(viewer);
        expect_refusal(v, 7, "Karşı taraftaki kullanıcı bağlantıyı onaylamadı.", ryn::wire::close_code::kConsentRefused);
        EXPECT_TRUE(f.consent->closed_calls.empty());  // a denial needs no notice
        f.prepare(hello("123456"));
        v = co_await f.viewer(viewer);
        expect_refusal(v, 6, "Bağlantı isteğiniz az önce kabul edilmedi. 10 saniye sonra tekrar deneyin.",
                       ryn::wire::close_code::kCoolingDown);

        // Another device: nobody answers within the consent time-out.
        const auto other = make_identity(3);
        f.consent->auto_answer.reset();
        // the same address is cooling down for unknown devices, so make this one known
        f.host->shared->remember_device(identity::fingerprint_of_key(other.public_key()));
        f.prepare(hello("123456"));
        v = co_await f.viewer(other);
        expect_refusal(v, 8, "Karşı tarafta bağlantı isteğine yanıt veren olmadı.",
                       ryn::wire::close_code::kConsentRefused);
        CO_ASSERT_EQ(f.consent->closed_calls.size(), 1u);
        EXPECT_EQ(f.consent->closed_calls[0].second, ConsentOutcome::timeout);

        // A third, known device is approved: HelloAck, then video.
        const auto good = make_identity(4);
        f.host->shared->remember_device(identity::fingerprint_of_key(good.public_key()));
        f.consent->auto_answer = 0;
        f.prepare(hello("123456", 2, 0xFFFFFFFF));
        v = co_await f.viewer(good);
        CO_ASSERT_TRUE(v.reply.has_value());
        auto* ack = std::get_if<ryn::wire::HelloAck>(&*v.reply);
        CO_ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->version, 2);
        EXPECT_EQ(ack->host_name, "Ofis Bilgisayarı");
        CO_ASSERT_TRUE(ack->video.has_value());
        EXPECT_EQ(ack->video->width, 1280u);
        EXPECT_EQ(ack->features, 1u);

        // While the session runs a second viewer is told the host is busy.
        const auto fourth = make_identity(11);
        f.host->shared->remember_device(identity::fingerprint_of_key(fourth.public_key()));
        f.prepare(hello("123456"));
        auto busy = co_await f.viewer(fourth);
        expect_refusal(busy, 2, "Karşı bilgisayara şu anda başka biri bağlı.", ryn::wire::close_code::kBusy);

        // Video: VideoStart on the control stream, records on a unidirectional stream.
        while (f.video->subscriptions == 0) co_await sleep_for(5ms);
        EXPECT_EQ(f.video->separate_cursor, 1);
        f.video->push(1000, true);
        auto uni = co_await v.conn->accept_uni();
        EXPECT_TRUE(uni.has_value());
        std::vector<std::uint8_t> head(5);
        auto got = co_await ryn::net::framing::read_exact_frame_bytes(*uni, head);
        EXPECT_TRUE(got.has_value());
        EXPECT_EQ(head[3], 0xE8);
        EXPECT_EQ(head[2], 0x03);
        EXPECT_EQ(head[4], 1);
        bool saw_start = false;
        for (int i = 0; i < 5 && !saw_start; ++i) {
            auto p = co_await ryn::net::framing::read_frame(v.control.recv, ryn::wire::kControlMaxPayload);
            if (!p) break;
            auto m = ryn::wire::decode_host_control(*p);
            saw_start = m && std::holds_alternative<ryn::wire::VideoStart>(*m);
        }
        EXPECT_TRUE(saw_start);

        // Input passes the filter to the input worker; held keys are released at the end.
        ryn::wire::InputBatch batch;
        batch.events = {ryn::wire::Key{"ShiftLeft", true}, ryn::wire::MouseMove{2.0, 0.5}};
        const ryn::wire::ViewerControl batch_message = batch;
        auto frame = ryn::wire::encode_viewer_control(batch_message, ryn::wire::kControlMaxPayload);
        (void)co_await ryn::net::framing::send_frame_bytes(v.control.send, *frame);
        auto [ec1, first_batch] = co_await f.input->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        CO_ASSERT_EQ(first_batch.size(), 2u);
        EXPECT_EQ(std::get<ryn::wire::MouseMove>(first_batch[1]).x, 1.0);

        const ryn::wire::ViewerControl bye_message = ryn::wire::Bye{"bitti"};
        auto bye = ryn::wire::encode_viewer_control(bye_message, ryn::wire::kControlMaxPayload);
        (void)co_await ryn::net::framing::send_frame_bytes(v.control.send, *bye);
        auto [ec2, releases] = co_await f.input->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        CO_ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(std::get<ryn::wire::Key>(releases[0]), (ryn::wire::Key{"ShiftLeft", false}));
        auto closed = co_await v.conn->closed();
        EXPECT_EQ(closed.code, ryn::wire::close_code::kEnded);
        EXPECT_EQ(closed.reason, "oturum sonlandi");
        while (f.video->separate_cursor != 0) co_await sleep_for(5ms);

        // Events of the approved session, in order.
        co_await sleep_for(50ms);
        auto events = drain_events(*f.events);
        std::vector<std::size_t> kinds;
        for (auto& e : events) kinds.push_back(e.what.index());
        auto started = std::find(kinds.begin(), kinds.end(), 3);
        CO_ASSERT_NE(started, kinds.end());
        EXPECT_EQ(*(started - 1), 2u);  // ConsentClosed(approved) right before it
        EXPECT_EQ(kinds.back(), 4u);   // SessionEnded
        auto& ended = std::get<event::SessionEnded>(events.back().what);
        EXPECT_EQ(ended.reason, SessionEndReason::viewer);
        // Request numbers start at 1.
        auto& first_request = *std::find_if(events.begin(), events.end(), [](auto& e) { return e.what.index() == 1; });
        EXPECT_EQ(std::get<event::ConsentRequested>(first_request.what).request_id, 1u);
        auto& refused = std::get<event::Refused>(events.front().what);
        EXPECT_EQ(refused.viewer_name, std::optional<std::string>("Deneme Bilgisayar"));

        co_await shutdown_host(std::move(f.host));
    });
}

TEST(HostLoopback, WrongCodesLockTheDeviceOut) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        HostFixture f(io);
        auto cfg = f.base_config();
        cfg.pin_hash = *identity::make_pin_hash("123456");
        co_await f.start(std::move(cfg));
        const auto viewer = make_identity(5);
        f.prepare(hello("111111"));
        auto v = co_await f.viewer(viewer);
        expect_refusal(v, 4, "Erişim kodu (PIN) yanlış.", ryn::wire::close_code::kAccessCodeRefused);
        f.prepare(hello("111111"));
        v = co_await f.viewer(viewer);
        f.prepare(hello("111111"));
        v = co_await f.viewer(viewer);
        expect_refusal(v, 4,
                       "Erişim kodu (PIN) yanlış. Çok fazla yanlış deneme yapıldı; 60 saniye sonra tekrar deneyin.", 6);
        f.prepare(hello("123456"));
        v = co_await f.viewer(viewer);
        CO_ASSERT_TRUE(v.reply.has_value());
        auto* d = std::get_if<ryn::wire::Denied>(&*v.reply);
        CO_ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->code, 5);
        EXPECT_EQ(v.close->code, ryn::wire::close_code::kAccessCodeLocked);
        co_await shutdown_host(std::move(f.host));
    });
}

TEST(HostLoopback, MalformedFirstMessageAndUnknownDeviceGuard) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        HostFixture f(io);
        auto cfg = f.base_config();
        cfg.unknown_device_threshold = 1;
        cfg.refusal_cooldown = Duration::zero();
        co_await f.start(std::move(cfg));
        f.prepare(ryn::wire::RequestKeyframe{});
        const auto id1 = make_identity(6);
        auto v = co_await f.viewer(id1);
        EXPECT_FALSE(v.reply.has_value());
        CO_ASSERT_TRUE(v.close.has_value());
        EXPECT_EQ(v.close->code, ryn::wire::close_code::kNoValidHello);
        EXPECT_EQ(v.close->reason, "gecerli hello yok");

        f.consent->auto_answer = 1;  // one refused unknown device closes the door to unknown devices
        f.prepare(hello());
        const auto id2 = make_identity(7);
        v = co_await f.viewer(id2);
        expect_refusal(v, 7, "Karşı taraftaki kullanıcı bağlantıyı onaylamadı.", ryn::wire::close_code::kConsentRefused);
        f.prepare(hello());
        const auto id3 = make_identity(8);
        v = co_await f.viewer(id3);
        expect_refusal(v, 10, "Karşı bilgisayar şu anda çok fazla bağlantı isteği alıyor. Biraz sonra tekrar deneyin.",
                       ryn::wire::close_code::kTooManyAttempts);
        co_await sleep_for(20ms);
        auto events = drain_events(*f.events);
        CO_ASSERT_FALSE(events.empty());
        EXPECT_TRUE(std::holds_alternative<ryn::host::admission::refusal::Malformed>(std::get<event::Refused>(events[0].what).reason));
        co_await shutdown_host(std::move(f.host));
    });
}

TEST(HostLoopback, BlockedDeviceIsCutOffMidSession) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        HostFixture f(io);
        f.consent->auto_answer = 0;
        {
            auto config = f.base_config();
            co_await f.start(std::move(config));
        }
        const auto viewer = make_identity(9);
        f.prepare(hello());
        auto v = co_await f.viewer(viewer);
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
        f.host->shared->policy().replace_denylist({identity::fingerprint_of_key(viewer.public_key())});
        disconnect_session_if_blocked(*f.host);
        auto closed = co_await v.conn->closed();
        EXPECT_EQ(closed.code, ryn::wire::close_code::kDeviceBlocked);
        EXPECT_EQ(closed.reason, "cihaz engellendi");
        for (int i = 0; i < 100; ++i) {
            co_await sleep_for(10ms);
            if (f.host->shared->sessions().idle()) break;
        }
        auto events = drain_events(*f.events);
        CO_ASSERT_FALSE(events.empty());
        auto* ended = std::get_if<event::SessionEnded>(&events.back().what);
        CO_ASSERT_NE(ended, nullptr);
        EXPECT_EQ(ended->reason, SessionEndReason::blocked);
        co_await shutdown_host(std::move(f.host));
    });
}

TEST(HostLoopback, StopDuringSessionClosesWithSharingStopped) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        HostFixture f(io);
        f.consent->auto_answer = 0;
        {
            auto config = f.base_config();
            co_await f.start(std::move(config));
        }
        f.prepare(hello());
        const auto id4 = make_identity(10);
        auto v = co_await f.viewer(id4);
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
        auto shared = f.host->shared;
        co_await shutdown_host(std::move(f.host));
        auto closed = co_await v.conn->closed();
        EXPECT_EQ(closed.code, ryn::wire::close_code::kSharingStopped);
        EXPECT_EQ(closed.reason, "paylasim durduruldu");
        EXPECT_FALSE(shared->running()->get());
    });
}

// The capture pipeline over `platform` on the scripted `screen` (a picture every 5 ms), sharing
// its first monitor at 30 fps with the software encoder.
std::shared_ptr<ryn::media::pipeline::CaptureHandle> capture_of(const std::shared_ptr<ryn::testing::FakeBackend>& screen,
                                                   ryn::media::pipeline::CapturePlatform platform) {
    screen->frame_period = 5ms;
    platform.capture = screen;
    ryn::media::source::CaptureConfig cc;
    cc.source = ryn::media::source::MonitorSource{0};
    cc.fps = 30;
    cc.hardware_encoder = false;
    auto started = ryn::media::pipeline::start_capture(cc, platform);
    EXPECT_TRUE(started.has_value());
    return started ? *started : nullptr;
}

// The real capture pipeline on a scripted screen: while a viewer waits for the user's answer the
// capture and the encoder are made ready but not one picture is taken; the approval starts the
// reading, and whatever was made ready is released after a refusal and after the session.
// The prepared viewer `id` passes every check: once the user is asked, the capture's set-up
// (`set_up`) happens while the request waits; then the user says no.
asio::awaitable<void> set_up_while_asked(HostFixture& f, asio::io_context& io, const identity::DeviceIdentity& id,
                                         std::function<bool()> set_up) {
    std::optional<ViewerOutcome> outcome;
    asio::co_spawn(io, [&f, &outcome, &id]() -> asio::awaitable<void> { outcome = co_await f.viewer(id); }, asio::detached);
    while (f.consent->queries.empty()) co_await sleep_for(2ms);
    while (!set_up()) co_await sleep_for(2ms);
    CO_ASSERT_TRUE(f.consent->slot.answer(f.consent->queries.back().request_id, 1));
    while (!outcome) co_await sleep_for(2ms);
}

TEST(HostLoopback, NoPictureIsTakenBeforeTheViewerIsAdmitted) {
    auto screen = std::make_shared<ryn::testing::FakeBackend>();
    auto capture = capture_of(screen, ryn::testing::pattern_platform());
    ASSERT_TRUE(capture);

    run_loopback([&](asio::io_context& io) -> asio::awaitable<void> {
        HostFixture f(io);
        co_await f.start_with_video(capture);

        // Starts a viewer whose request waits for an answer; returns once the user is asked.
        std::optional<ViewerOutcome> outcome;
        auto ask = [&](const identity::DeviceIdentity& id) -> asio::awaitable<std::uint64_t> {
            outcome.reset();
            const auto asked = f.consent->queries.size();
            f.prepare(hello());
            asio::co_spawn(io, [&f, &outcome, &id]() -> asio::awaitable<void> { outcome = co_await f.viewer(id); },
                           asio::detached);
            while (f.consent->queries.size() == asked) co_await sleep_for(2ms);
            co_return f.consent->queries.back().request_id;
        };
        // Counted over the whole job: what earlier sessions took stays in the figures.
        auto ready_and_not_reading = [&]() -> asio::awaitable<void> {
            const auto captured = capture->stats().frames_captured;
            const auto delivered = screen->frames_delivered.load();
            while (screen->sessions_open.load() == 0 || !capture->startup().encoder_open) co_await sleep_for(2ms);
            co_await sleep_for(100ms);  // twenty of the screen's frame periods
            EXPECT_EQ(screen->sessions_reading.load(), 0);
            EXPECT_EQ(screen->frames_delivered.load(), delivered);
            EXPECT_EQ(capture->stats().frames_captured, captured);
            EXPECT_EQ(capture->ready_holders(), 1);
        };
        auto released = [&]() -> asio::awaitable<void> {
            while (capture->ready_holders() != 0 || screen->sessions_open.load() != 0) co_await sleep_for(2ms);
        };

        // Approved: the pictures start only with the answer.
        const auto first = make_identity(12);
        const auto id = co_await ask(first);
        co_await ready_and_not_reading();
        EXPECT_EQ(screen->frames_delivered.load(), 0u);
        CO_ASSERT_TRUE(f.consent->slot.answer(id, 0));
        while (!outcome) co_await sleep_for(2ms);
        CO_ASSERT_TRUE(outcome->reply && std::holds_alternative<ryn::wire::HelloAck>(*outcome->reply));
        while (capture->stats().frames_encoded == 0) co_await sleep_for(2ms);
        EXPECT_EQ(screen->sessions_reading.load(), 1);
        const ryn::wire::ViewerControl bye_message = ryn::wire::Bye{"bitti"};
        auto bye = ryn::wire::encode_viewer_control(bye_message, ryn::wire::kControlMaxPayload);
        (void)co_await ryn::net::framing::send_frame_bytes(outcome->control.send, *bye);
        (void)co_await outcome->conn->closed();
        co_await released();
        const auto delivered = screen->frames_delivered.load();

        // Refused: nothing is read, and what was made ready goes away.
        const auto second = make_identity(13);
        f.host->shared->remember_device(identity::fingerprint_of_key(second.public_key()));
        const auto refused_id = co_await ask(second);
        co_await ready_and_not_reading();
        CO_ASSERT_TRUE(f.consent->slot.answer(refused_id, 1));
        while (!outcome) co_await sleep_for(2ms);
        expect_refusal(*outcome, 7, "Karşı taraftaki kullanıcı bağlantıyı onaylamadı.", ryn::wire::close_code::kConsentRefused);
        co_await released();
        EXPECT_EQ(screen->frames_delivered.load(), delivered);
        co_await shutdown_host(std::move(f.host));
    });
    capture->stop();
}

// A capture on a fake screen whose encoders come from the real software encoder behind a library
// that counts the encoders it makes; encoders_before is the start's own check.
struct CountedCapture {
    std::shared_ptr<ryn::testing::FakeBackend> screen = std::make_shared<ryn::testing::FakeBackend>();
    std::shared_ptr<ryn::testing::FakeLibrary> library = std::make_shared<ryn::testing::FakeLibrary>(
        std::vector<ryn::testing::FakeLibrary::Candidate>{}, std::make_shared<ryn::testing::FakeLog>(),
        *ryn::platform::encoder::load_library());
    std::shared_ptr<ryn::media::pipeline::CaptureHandle> capture = make_capture();
    std::uint32_t encoders_before = library->software_made.load();

private:
    std::shared_ptr<ryn::media::pipeline::CaptureHandle> make_capture() {
        ryn::media::pipeline::CapturePlatform platform;
        platform.encoders = library;
        return capture_of(screen, platform);
    }
};

// Viewers turned away by the checks that need nobody (a protocol version of its own, a blocked
// device, one missing from the allow list, one cooling down) never make the host build its
// capture or open an encoder: the set-up waits until a viewer has passed them. The lists are
// changed once the handshake is done (the handshake itself already turns listed devices away), and
// the Hello follows a moment later, time enough for a set-up started too early to begin. A viewer
// that passes the checks gets the set-up while the user is asked, as before.
TEST(HostLoopback, RefusedViewersNeverMakeTheHostOpenItsCaptureOrEncoder) {
    CountedCapture counted;
    ASSERT_TRUE(counted.capture);
    auto& screen = counted.screen;
    auto& library = counted.library;
    auto& capture = counted.capture;
    const std::uint32_t encoders_before = counted.encoders_before;

    run_loopback([&](asio::io_context& io) -> asio::awaitable<void> {
        HostFixture f(io);
        co_await f.start_with_video(capture);
        auto& policy = f.host->shared->policy();
        const auto fingerprint = [](const identity::DeviceIdentity& id) { return identity::fingerprint_of_key(id.public_key()); };

        using Arrange = std::function<void(const identity::Fingerprint&)>;
        struct Case {
            const char* name;
            std::uint16_t version;
            Arrange arrange;
            std::uint16_t denied_code;
        };
        const Case cases[] = {
            {"another protocol version", 3, [](const identity::Fingerprint&) {}, 1},
            {"a blocked device", 2, [&](const identity::Fingerprint& fp) { policy.replace_denylist({fp}); }, 9},
            {"a device missing from the allow list", 2,
             [&](const identity::Fingerprint&) {
                 policy.replace_allowlist(identity::FingerprintSet{fingerprint(make_identity(99))});
             },
             9},
            {"a device cooling down", 2,
             [&](const identity::Fingerprint& fp) {
                 f.host->shared->cooldowns().register_refusal(fp, std::nullopt, f.host->shared->clock().now());
             },
             6},
        };
        std::uint8_t seed = 30;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto viewer = make_identity(seed++);
            f.prepare(hello(std::nullopt, c.version));
            auto v = co_await f.viewer(viewer, [&]() -> asio::awaitable<void> {
                c.arrange(fingerprint(viewer));
                co_await sleep_for(50ms);
            });
            policy.replace_denylist({});
            policy.replace_allowlist(std::nullopt);
            CO_ASSERT_TRUE(v.reply.has_value());
            auto* denied = std::get_if<ryn::wire::Denied>(&*v.reply);
            CO_ASSERT_TRUE(denied != nullptr);
            EXPECT_EQ(denied->code, c.denied_code);
        }
        EXPECT_EQ(screen->sessions_created.load(), 0u);
        EXPECT_EQ(library->software_made.load(), encoders_before);
        EXPECT_EQ(capture->ready_holders(), 0);

        // A viewer that passes those checks: the set-up runs while the user is asked.
        const auto good = make_identity(34);
        f.host->shared->remember_device(fingerprint(good));
        f.prepare(hello());
        co_await set_up_while_asked(f, io, good, [&] {
            return screen->sessions_created.load() != 0 && library->software_made.load() != encoders_before;
        });
        co_await shutdown_host(std::move(f.host));
    });
    capture->stop();
}

// With an access code: a stranger with a wrong code, or none, and one turned away by the
// unknown-device guard never make the host build its capture or open an encoder. A stranger's set-up
// starts only once it has passed every check, so it never runs beside the code's key derivation
// either; only a known device, whose key the handshake proved, starts it earlier, and one refused
// because the place is busy gives its hold back.
TEST(HostLoopback, AStrangerWithoutTheCodeNeverMakesTheHostOpenItsCapture) {
    CountedCapture counted;
    ASSERT_TRUE(counted.capture);
    auto& screen = counted.screen;
    auto& library = counted.library;
    auto& capture = counted.capture;
    const std::uint32_t encoders_before = counted.encoders_before;

    run_loopback([&](asio::io_context& io) -> asio::awaitable<void> {
        HostFixture f(io);
        auto cfg = f.base_config();
        cfg.video = capture;
        cfg.consent_timeout = 20s;
        cfg.refusal_cooldown = Duration::zero();
        cfg.pin_hash = *identity::make_pin_hash("123456");
        co_await f.start(std::move(cfg));
        const auto nothing_set_up = [&] {
            EXPECT_EQ(screen->sessions_created.load(), 0u);
            EXPECT_EQ(library->software_made.load(), encoders_before);
            EXPECT_EQ(capture->ready_holders(), 0);
        };
        const auto denied_code = [](const ViewerOutcome& v) -> int {
            if (!v.reply) return -1;
            auto* d = std::get_if<ryn::wire::Denied>(&*v.reply);
            return d ? d->code : -1;
        };

        f.prepare(hello("111111"));
        auto v = co_await f.viewer(make_identity(40));
        EXPECT_EQ(denied_code(v), 4);  // wrong code
        f.prepare(hello());
        v = co_await f.viewer(make_identity(41));
        EXPECT_EQ(denied_code(v), 3);  // no code
        nothing_set_up();

        // The right code, but the unknown-device guard is closed.
        for (int i = 0; i < 5; ++i) f.host->shared->flood_guard().record(f.host->shared->clock().now());
        f.prepare(hello("123456"));
        v = co_await f.viewer(make_identity(42));
        EXPECT_EQ(denied_code(v), 10);
        nothing_set_up();

        // A known device with the right code while another request holds the place. A known
        // device has proven its key, so its set-up may start beside the code check; the refusal
        // gives the hold back.
        const auto waiting = make_identity(43);
        const auto second = make_identity(44);
        f.host->shared->remember_device(identity::fingerprint_of_key(waiting.public_key()));
        f.host->shared->remember_device(identity::fingerprint_of_key(second.public_key()));
        CO_ASSERT_EQ(f.host->shared->sessions().claim_for_request(999), SessionRegistry::Claim::taken);
        f.prepare(hello("123456"));
        v = co_await f.viewer(second);
        EXPECT_EQ(denied_code(v), 2);  // busy
        EXPECT_EQ(capture->ready_holders(), 0);
        f.host->shared->sessions().release_request(999);

        // Passing every check: the set-up runs while the user is asked.
        f.prepare(hello("123456"));
        co_await set_up_while_asked(f, io, waiting, [&] {
            return screen->sessions_created.load() != 0 && library->software_made.load() != encoders_before;
        });
        co_await shutdown_host(std::move(f.host));
    });
    capture->stop();
}

}  // namespace
