// The viewer engine against the real host engine and the real capture pipeline (test pattern,
// software encoder) over QUIC on 127.0.0.1, inside one process.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "testing/co_assert.hpp"
#include "testing/host/scripted_host.hpp"
#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "app/audit/audit_log.hpp"
#include "app/commands/command_error_json.hpp"
#include "app/commands/viewer_slot.hpp"
#include "app/shell/update_view.hpp"
#include "app/commands/viewer_commands.hpp"
#include "viewer/connect/handshake.hpp"
#include "testing/eventually.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/viewer_host_loopback.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/task_fault_recorder.hpp"
#include "testing/secret_text.hpp"
#include "testing/seeded_identity.hpp"
#include "wire/close_codes.hpp"

namespace ryn::app::commands {
namespace {

namespace event_name = event_name;

using namespace std::chrono_literals;
using ryn::testing::co_eventually;
using ryn::testing::make_identity;
using ryn::testing::sleep_for;
using commands::send_input_batch;
using commands::viewer_poll_video;
using commands::viewer_request_keyframe;
using commands::write_command_error_json;
using commands::viewer_cancel_connect;
using commands::viewer_connect;
using commands::viewer_disconnect;

// Inside coroutines a failed check records the failure and ends the coroutine.

struct ViewerHostLoopback : ryn::testing::ViewerHostEngines {
    explicit ViewerHostLoopback(asio::io_context& i) : ViewerHostEngines(i) {
        viewer.options().handshake_timeout = 3s;
        viewer.options().answer_timeout = 10s;
    }

    asio::awaitable<void> start_host(std::uint8_t key_byte, std::optional<std::string> pin, std::uint16_t port = 0) {
        start_pattern();
        auto c = host_config("Ofis Bilgisayarı", port);
        if (pin) c.pin_hash = *identity::make_pin_hash(*pin);
        auto h = co_await host::start_host(std::move(c), make_identity(key_byte), consent);
        EXPECT_TRUE(h.has_value());
        if (h) host = std::move(*h);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(host->local_addr.port()); }

    asio::awaitable<base::Result<std::string, CommandError>> connect(std::optional<std::string> pin,
                                                               std::optional<std::string> accept = std::nullopt) {
        auto attempt = viewer_connect(viewer, target(), ryn::testing::maybe_secret(pin), std::move(accept));
        co_return co_await std::move(attempt);
    }
};

template <class F>
void run_viewer_host_loopback(F body, std::chrono::seconds limit = 60s) {
    ryn::testing::run_viewer_loopback<ViewerHostLoopback>(
        [&body](ViewerHostLoopback& lb) { return body(lb.io, lb); }, limit);
}

TEST(ViewerHostLoopback, FirstSessionVideoInputAndClose) {
    run_viewer_host_loopback([](asio::io_context& io [[maybe_unused]], ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(11, std::string("123456"));

        // First contact: the key is unknown, so the attempt stops before any access code is sent.
        auto first = co_await lb.connect("123456");
        EXPECT_FALSE(first);
        EXPECT_EQ(first.error().kind, "unknown_host");
        CO_ASSERT_TRUE(first.error().details);
        const std::string seen = first.error().details->fingerprint;
        EXPECT_EQ(seen, identity::PeerIdentity::from_public_key(make_identity(11).public_key()).fingerprint_hex);
        EXPECT_EQ(lb.consent->queries.size(), 0u);

        // A key accepted that differs from the host's in its last byte alone is not the host's:
        // nothing is learnt and no access code goes.
        {
            auto near = *identity::parse_fingerprint_hex(seen);
            near.back() ^= 0x01;
            auto refused = co_await lb.connect("123456", identity::encode_hex_lower(near));
            EXPECT_FALSE(refused);
            auto& s = lb.viewer_host.settings_store;
            std::lock_guard lock(s.settings_mutex());
            EXPECT_TRUE(s.settings().known_hosts.empty());
        }
        EXPECT_EQ(lb.consent->queries.size(), 0u);

        // The user compared the fingerprint and accepted it.
        auto ok = co_await lb.connect("123456", seen);
        EXPECT_TRUE(ok) << (ok ? "" : ok.error().kind + ": " + ok.error().message);
        if (!ok) co_return;
        auto info = nlohmann::json::parse(*ok);
        EXPECT_EQ(info["host_name"], "Ofis Bilgisayarı");
        EXPECT_EQ(info["route"], "direct");
        EXPECT_EQ(info["video"]["width"], 320);
        {
            auto& s = lb.viewer_host.settings_store;
            std::lock_guard lock(s.settings_mutex());
            CO_ASSERT_TRUE((s.settings().known_hosts.size()) == (1u));  // learnt
            EXPECT_EQ(identity::encode_hex_lower(s.settings().known_hosts[0].fingerprint), seen);
            EXPECT_EQ(s.settings().known_hosts[0].last_addr, lb.target());
        }
        EXPECT_EQ(lb.viewer_host.sink.named(event_name::viewer_state).size(), 1u);

        // Video: frames arrive, the first one a key frame; the host's video start became an event.
        std::vector<viewer::session::ReceivedVideoFrame> frames;
        co_await co_eventually([&] {
            auto got = lb.viewer.current_session()->frames->take_up_to(64);
            frames.insert(frames.end(), got.begin(), got.end());
            return frames.size() >= 5;
        });
        CO_ASSERT_TRUE((frames.size()) >= (5u));
        EXPECT_TRUE(frames.front().key_frame);
        co_await co_eventually([&] { return !lb.viewer_host.sink.named(event_name::video_info).empty(); });
        auto vi = lb.viewer_host.sink.named(event_name::video_info);
        CO_ASSERT_TRUE(!(vi.empty()));
        EXPECT_NE(vi[0].find(R"("width":320,"height":240)"), std::string::npos);

        // Input reaches the host's input sink.
        std::vector<wire::InputEvent> batch;
        batch.emplace_back(wire::MouseMove{0.25, 0.75});
        batch.emplace_back(wire::Key{"KeyA", true});
        auto sent = co_await send_input_batch(lb.viewer, std::move(batch));
        EXPECT_TRUE(sent);
        std::vector<wire::InputEvent> received;
        co_await co_eventually([&] {
            while (lb.input->try_receive([&](asio::error_code, std::vector<wire::InputEvent> b) {
                received.insert(received.end(), b.begin(), b.end());
            })) {
            }
            return received.size() >= 2;
        });
        CO_ASSERT_TRUE((received.size()) >= (2u));
        EXPECT_EQ(std::get<wire::MouseMove>(received[0]).x, 0.25);
        EXPECT_EQ(std::get<wire::Key>(received[1]).code, "KeyA");

        // 257 events go as two messages, 256 and 1, in order; 4097 are refused and none is sent.
        std::vector<wire::InputEvent> many;
        for (int i = 0; i < 257; ++i) many.emplace_back(wire::Wheel{0, i});
        EXPECT_TRUE(co_await send_input_batch(lb.viewer, std::move(many)));
        std::vector<std::vector<wire::InputEvent>> batches;
        co_await co_eventually([&] {
            while (lb.input->try_receive([&](asio::error_code, std::vector<wire::InputEvent> b) {
                batches.push_back(std::move(b));
            })) {
            }
            return batches.size() >= 2;
        });
        CO_ASSERT_TRUE(batches.size() == 2u);
        EXPECT_EQ(batches[0].size(), 256u);
        EXPECT_EQ(batches[1].size(), 1u);
        EXPECT_EQ(std::get<wire::Wheel>(batches[1][0]).dy, 256);
        std::vector<wire::InputEvent> too_many(4097, wire::InputEvent{wire::MouseMove{0.5, 0.5}});
        auto refused = co_await send_input_batch(lb.viewer, std::move(too_many));
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(write_command_error_json(refused.error()),
                  R"({"kind":"invalid","message":"Tek seferde çok fazla fare/klavye olayı gönderildi."})");

        // The poll answers the live session's frames in the reply form, led by 0xB2.
        auto reply = co_await viewer_poll_video(lb.viewer, 10s);
        CO_ASSERT_TRUE(!reply.empty());
        EXPECT_EQ(reply[0], 0xB2);
        EXPECT_TRUE(co_await viewer_request_keyframe(lb.viewer));

        // The host user ends the session: the viewer is told why.
        EXPECT_TRUE(host::disconnect_session(*lb.host, std::nullopt));
        co_await co_eventually([&] { return lb.viewer_host.sink.named(event_name::viewer_state).size() >= 2; });
        auto states = lb.viewer_host.sink.named(event_name::viewer_state);
        CO_ASSERT_TRUE((states.size()) == (2u));
        EXPECT_NE(states[1].find("Karşı taraf bağlantıyı sonlandırdı."), std::string::npos) << states[1];
        co_await co_eventually([&] {
            return !lb.viewer.current_session_id().has_value();
        });
        EXPECT_EQ(lb.viewer_host.audit_rows().back().tip, "baglanti_kapandi");
        // Without a session: input and key-frame requests answer null, the poll zero bytes.
        std::vector<wire::InputEvent> late;
        late.emplace_back(wire::Key{"KeyB", true});
        EXPECT_TRUE(co_await send_input_batch(lb.viewer, std::move(late)));
        EXPECT_TRUE(co_await viewer_request_keyframe(lb.viewer));
        EXPECT_TRUE((co_await viewer_poll_video(lb.viewer)).empty());
        lb.stop();
    });
}

TEST(ViewerHostLoopback, ViewerCloseReachesTheHostAndChangedKeysAreCaught) {
    run_viewer_host_loopback([](asio::io_context& io [[maybe_unused]], ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(21, std::nullopt);
        auto seen = identity::PeerIdentity::from_public_key(make_identity(21).public_key()).fingerprint_hex;
        auto ok = co_await lb.connect(std::nullopt, seen);
        EXPECT_TRUE(ok);
        if (!ok) co_return;

        // The viewer closes: the host's session ends with the viewer's own close.
        net::quic::ConnectionPtr host_side;
        if (auto active = lb.host->shared->sessions().active()) host_side = active->connection;
        CO_ASSERT_TRUE(host_side);
        EXPECT_TRUE(viewer_disconnect(lb.viewer));
        auto reason = co_await host_side->closed();
        EXPECT_EQ(reason.kind, net::quic::CloseKind::application);
        EXPECT_EQ(reason.code, wire::close_code::kEnded);
        EXPECT_EQ(reason.reason, "viewer kapatti");
        co_await co_eventually([&] { return lb.viewer_host.sink.named(event_name::viewer_state).size() >= 2; });
        auto states = lb.viewer_host.sink.named(event_name::viewer_state);
        CO_ASSERT_TRUE((states.size()) >= (2u));
        EXPECT_NE(states[1].find("Bağlantıyı kapattınız."), std::string::npos);

        // The host comes back on the same address with a new key: refused, the new key shown.
        const auto port = lb.host->local_addr.port();
        host::stop_host(*lb.host);
        lb.host.reset();
        co_await sleep_for(100ms);
        co_await lb.start_host(22, std::nullopt, port);
        auto changed = co_await lb.connect(std::nullopt);
        EXPECT_FALSE(changed);
        if (changed) co_return;
        EXPECT_EQ(changed.error().kind, "host_key_changed");
        CO_ASSERT_TRUE(changed.error().details);
        auto fresh = identity::PeerIdentity::from_public_key(make_identity(22).public_key()).fingerprint_hex;
        EXPECT_EQ(changed.error().details->fingerprint, fresh);
        EXPECT_EQ(changed.error().details->known_fingerprint, seen);
        EXPECT_EQ(lb.viewer_host.audit_rows().back().tip, "kimlik_degisti");

        // Accepting the new key connects and replaces the stored one.
        auto again = co_await lb.connect(std::nullopt, fresh);
        EXPECT_TRUE(again) << (again ? "" : again.error().kind);
        {
            auto& s = lb.viewer_host.settings_store;
            std::lock_guard lock(s.settings_mutex());
            CO_ASSERT_TRUE(!(s.settings().known_hosts.empty()));
            EXPECT_EQ(identity::encode_hex_lower(s.settings().known_hosts[0].fingerprint), fresh);
            EXPECT_EQ(s.settings().known_hosts[0].last_addr, lb.target());
            for (std::size_t i = 1; i < s.settings().known_hosts.size(); ++i)
                EXPECT_NE(s.settings().known_hosts[i].last_addr, lb.target());
        }
        lb.stop();
    });
}

TEST(ViewerHostLoopback, TheAccessCodeGoesOnlyToAPinnedOrKnownHost) {
    run_viewer_host_loopback([](asio::io_context& io, ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(51, std::string("123456"));
        // A connection that fixed no key and found none listed: the gate, in every combination.
        viewer::connect::ConnectOptions opts;
        opts.addr = viewer::SocketAddr{asio::ip::make_address("127.0.0.1"), lb.host->local_addr.port()};
        auto reached = co_await viewer::connect::open_viewer_endpoint(std::move(opts), lb.viewer_host.device_identity(), io.get_executor(),
                                                     *lb.viewer.tasks());
        CO_ASSERT_TRUE(reached);
        viewer::connect::ConnectedHost& host = *reached;
        CO_ASSERT_TRUE(!host.pinned && !host.known);
        struct Case {
            bool code, pinned, known, passes;
        };
        const Case cases[] = {
            {false, false, false, true}, {true, true, false, true}, {true, false, true, true},
            {true, true, true, true},    {true, false, false, false},  // last: it closes the connection
        };
        for (const auto& c : cases) {
            host.access_code = c.code ? ryn::testing::maybe_secret(std::string("123456")) : std::nullopt;
            host.pinned = c.pinned;
            host.known = c.known;
            auto gate = viewer::connect::check_access_code_gate(host);
            EXPECT_EQ(gate.has_value(), c.passes) << c.code << c.pinned << c.known;
            if (!gate) {
                EXPECT_EQ(gate.error().kind(), wire::TransportErrorKind::IdentityUnconfirmed);
            }
        }
        auto reason = co_await host.connection->closed();
        EXPECT_EQ(reason.code, wire::close_code::kAbandoned);
        EXPECT_EQ(reason.reason, wire::close_reason::kIdentityUnconfirmed);
        EXPECT_EQ(lb.consent->queries.size(), 0u);

        // A known host found at another address than the one stored: unpinned, but listed, so
        // the code goes and the session starts.
        const auto fingerprint = identity::PeerIdentity::from_public_key(make_identity(51).public_key()).fingerprint;
        {
            auto& s = lb.viewer_host.settings_store;
            std::lock_guard lock(s.settings_mutex());
            s.settings().known_hosts = {{fingerprint, "127.0.0.1:9", std::string("Ofis Bilgisayarı")}};
        }
        auto ok = co_await lb.connect("123456");
        EXPECT_TRUE(ok) << (ok ? "" : ok.error().kind + ": " + ok.error().message);
        EXPECT_EQ(lb.consent->queries.size(), 1u);
        lb.stop();
    });
}

TEST(ViewerHostLoopback, RefusalsReachTheViewerAsTheirErrors) {
    run_viewer_host_loopback([](asio::io_context& io [[maybe_unused]], ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(31, std::string("123456"));
        auto fp = identity::PeerIdentity::from_public_key(make_identity(31).public_key()).fingerprint_hex;

        auto wrong = co_await lb.connect("654321", fp);
        EXPECT_FALSE(wrong);
        if (!wrong) {
            EXPECT_EQ(wrong.error().kind, "pin_failed") << wrong.error().message;
        }

        auto none = co_await lb.connect(std::nullopt, fp);
        EXPECT_FALSE(none);
        if (!none) {
            EXPECT_EQ(none.error().kind, "pin_required") << none.error().message;
        }

        // Enough wrong codes lock the device out.
        std::string last_kind;
        for (int i = 0; i < 8 && last_kind != "pin_locked"; ++i) {
            co_await sleep_for(20ms);
            auto r = co_await lb.connect("000000", fp);
            EXPECT_FALSE(r);
            if (!r) last_kind = r.error().kind;
        }
        EXPECT_EQ(last_kind, "pin_locked");
        // A host whose user says no (a fresh host: the lock-out above belongs to the first one).
        host::stop_host(*lb.host);
        lb.host.reset();
        co_await lb.start_host(31, std::string("123456"));
        lb.consent->auto_answer = 1;  // the host user says no
        auto denied = co_await lb.connect("123456", fp);
        EXPECT_FALSE(denied);
        if (!denied) {
            EXPECT_EQ(denied.error().kind, "consent_denied") << denied.error().message;
        }

        auto rows = lb.viewer_host.audit_rows();
        CO_ASSERT_TRUE(!(rows.empty()));
        EXPECT_EQ(rows.back().tip, "baglanti_hata");
        lb.stop();
    });
}

// The identity dialog says it will not ask again: the key the user confirmed is kept from the
// moment the host holding it answers, whether or not the host's user then lets them in.
TEST(ViewerHostLoopback, TrustGivenIsKeptWhenTheHostRefusesTheFirstRequest) {
    run_viewer_host_loopback([](asio::io_context& io [[maybe_unused]], ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(12, std::nullopt);
        auto first = co_await lb.connect(std::nullopt);
        CO_ASSERT_TRUE(!first);
        EXPECT_EQ(first.error().kind, "unknown_host");
        CO_ASSERT_TRUE(first.error().details.has_value());
        const std::string seen = first.error().details->fingerprint;

        lb.consent->auto_answer = 1;  // the host's user says no to the first request
        auto denied = co_await lb.connect(std::nullopt, seen);
        CO_ASSERT_TRUE(!denied);
        EXPECT_EQ(denied.error().kind, "consent_denied") << denied.error().message;
        {
            auto& s = lb.viewer_host.settings_store;
            std::lock_guard lock(s.settings_mutex());
            CO_ASSERT_TRUE(s.settings().known_hosts.size() == 1u);
            EXPECT_EQ(identity::encode_hex_lower(s.settings().known_hosts[0].fingerprint), seen);
            EXPECT_EQ(s.settings().known_hosts[0].last_addr, lb.target());
        }
        // Written to the settings file too, so that it outlives this run.
        co_await co_eventually([&] {
            auto& s = lb.viewer_host.settings_store;
            std::lock_guard lock(s.settings_mutex());
            return !s.saved.empty() && s.saved.back().known_hosts.size() == 1u;
        });

        // The next request, without the dialog's answer, is not asked about the identity again: it
        // goes to the host, which still holds its user's refusal against it for a while.
        auto again = co_await lb.connect(std::nullopt);
        CO_ASSERT_TRUE(!again);
        EXPECT_EQ(again.error().kind, "cooldown") << again.error().message;
        lb.stop();
    });
}

TEST(ViewerHostLoopback, HostNameIsResolvedAndIPv4Preferred) {
    run_viewer_host_loopback([](asio::io_context& io [[maybe_unused]], ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(51, std::nullopt);
        auto fp = identity::PeerIdentity::from_public_key(make_identity(51).public_key()).fingerprint_hex;
        auto target = "LocalHost:" + std::to_string(lb.host->local_addr.port());
        auto ok = co_await viewer_connect(lb.viewer, target, std::nullopt, fp);
        CO_ASSERT_TRUE(ok);
        auto info = nlohmann::json::parse(*ok);
        EXPECT_EQ(info["addr"], lb.target());
        auto progress = lb.viewer_host.sink.named(event_name::connect_progress);
        CO_ASSERT_TRUE(progress.size() >= 3u);
        EXPECT_NE(progress[0].find("resolving"), std::string::npos);
        EXPECT_NE(progress[1].find("connecting"), std::string::npos);
        EXPECT_NE(progress[2].find("waiting_approval"), std::string::npos);
        lb.stop();
    });
}

TEST(ViewerHostLoopback, NoAnswerWithinTheDeadlineClosesTheAttempt) {
    run_viewer_host_loopback([](asio::io_context& io [[maybe_unused]], ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(61, std::nullopt);
        lb.consent->auto_answer.reset();  // the host user never answers
        lb.viewer.options().answer_timeout = 300ms;
        auto fp = identity::PeerIdentity::from_public_key(make_identity(61).public_key()).fingerprint_hex;
        auto r = co_await lb.connect(std::nullopt, fp);
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().kind, "timeout");
        EXPECT_EQ(r.error().message,
                  "Karşı bilgisayara ulaşılamadı. Karşı bilgisayarda paylaşımın açık olduğunu, adresi doğru yazdığınızı ve "
                  "oradaki güvenlik duvarının uygulamanın kullandığı UDP bağlantı noktasına (varsayılan 47624) izin "
                  "verdiğini kontrol edin.");
        auto rows = lb.viewer_host.audit_rows();
        CO_ASSERT_TRUE(!rows.empty());
        EXPECT_EQ(rows.back().karsi, identity::PeerIdentity::from_public_key(make_identity(61).public_key()).device_id);
        lb.stop();
    });
}

TEST(ViewerHostLoopback, CancelledAttemptAndBusyGuard) {
    run_viewer_host_loopback([](asio::io_context& io [[maybe_unused]], ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(41, std::nullopt);
        lb.consent->auto_answer.reset();  // the host user never answers
        auto fp = identity::PeerIdentity::from_public_key(make_identity(41).public_key()).fingerprint_hex;
        std::optional<base::Result<std::string, CommandError>> first;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await lb.connect(std::nullopt, fp); },
                       asio::detached);
        co_await co_eventually([&] { return lb.consent->queries.size() == 1; });
        auto second = co_await lb.connect(std::nullopt, fp);
        EXPECT_FALSE(second);
        if (!second) {
            EXPECT_EQ(second.error().kind, "busy");
        }
        EXPECT_TRUE(viewer_cancel_connect(lb.viewer));
        co_await co_eventually([&] { return first.has_value(); });
        CO_ASSERT_TRUE(first);
        EXPECT_FALSE(*first);
        if (!*first) {
            EXPECT_EQ(first->error().kind, "cancelled");
        }
        // The records say what happened: the user cancelled while the host user was asked; the
        // attempt's connection, closed by that cancel, is no failure of the host's.
        auto rows = lb.viewer_host.audit_rows();
        CO_ASSERT_TRUE(!rows.empty());
        EXPECT_EQ(rows.back().tip, "baglanti_iptal");
        EXPECT_EQ(rows.back().yon, "viewer");
        EXPECT_EQ(rows.back().karsi, identity::PeerIdentity::from_public_key(make_identity(41).public_key()).device_id);
        EXPECT_EQ(rows.back().detay, "Bağlantı iptal edildi.");
        for (const auto& r : rows) EXPECT_NE(r.tip, "baglanti_hata") << r.detay;
        EXPECT_FALSE(viewer_cancel_connect(lb.viewer));
        lb.stop();
    });
}

// The viewer is shut down while an attempt waits for the host user: the attempt ends as cancelled
// and the shutdown returns only once the attempt is over and no viewer task is left.
TEST(ViewerHostLoopback, ShutdownEndsTheAttemptInProgressAndJoinsEveryTask) {
    run_viewer_host_loopback([](asio::io_context& io, ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(71, std::nullopt);
        auto fp = identity::PeerIdentity::from_public_key(make_identity(71).public_key()).fingerprint_hex;
        lb.consent->auto_answer.reset();  // the host user never answers
        std::optional<base::Result<std::string, CommandError>> waiting;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { waiting = co_await lb.connect(std::nullopt, fp); },
                       asio::detached);
        co_await co_eventually([&] { return lb.consent->queries.size() == 1; });

        co_await lb.viewer.shutdown();
        EXPECT_EQ(lb.viewer.tasks()->running(), 0u);
        CO_ASSERT_TRUE(waiting);
        CO_ASSERT_TRUE(!*waiting);
        EXPECT_EQ(waiting->error().kind, "cancelled");
        EXPECT_FALSE(viewer_cancel_connect(lb.viewer));  // no attempt is left
        lb.stop();
    });
}

// A viewer waiting for the host user's answer counts as a session for the updater, through the
// viewer's own attempt state; the cancel ends it.
TEST(ViewerHostLoopback, AnAttemptWaitingForConsentCountsAsASession) {
    run_viewer_host_loopback([](asio::io_context& io, ViewerHostLoopback& lb) -> asio::awaitable<void> {
        auto audit = std::make_shared<audit::AuditLog>(std::move(*audit::open_memory_audit_db(true)), true);
        auto settings = std::make_shared<settings::SettingsStore>(settings::Settings{}, "/nonexistent", nullptr, false);
        auto app_state = std::make_shared<shell::AppState>("/nonexistent", make_identity(78), audit, settings,
                                                         std::vector<shell::AppNotice>{}, std::nullopt);
        // The loopback owns the viewer state; the slot only looks at it while this reference lives.
        const std::shared_ptr<viewer::ViewerState> viewer_ref(&lb.viewer, [](viewer::ViewerState*) {});
        app_state->viewer = std::make_shared<commands::ViewerSlot>(viewer_ref);
        EXPECT_FALSE(shell::session_active(*app_state));

        co_await lb.start_host(81, std::nullopt);
        lb.consent->auto_answer.reset();  // the host user never answers
        auto fp = identity::PeerIdentity::from_public_key(make_identity(81).public_key()).fingerprint_hex;
        std::optional<base::Result<std::string, CommandError>> waiting;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { waiting = co_await lb.connect(std::nullopt, fp); },
                       asio::detached);
        co_await co_eventually([&] { return lb.consent->queries.size() == 1; });
        EXPECT_TRUE(shell::session_active(*app_state));
        EXPECT_NE(shell::update_state_json(*app_state).find("\"session_active\":true"), std::string::npos);

        EXPECT_TRUE(viewer_cancel_connect(lb.viewer));
        co_await co_eventually([&] { return waiting.has_value(); });
        EXPECT_FALSE(shell::session_active(*app_state));
        lb.stop();
    });
}

// A task of the host's accepting (one connection's admission) and a task of a viewer session that
// end with an exception each reach the fault hook, instead of vanishing with their task; the
// program goes on.
TEST(ViewerHostLoopback, AFaultInTheHostsAdmissionAndInAViewerSessionTaskReachesTheFaultHook) {
    ryn::testing::TaskFaultRecorder faults;
    run_viewer_host_loopback([&faults](asio::io_context& io [[maybe_unused]], ViewerHostLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(91, std::nullopt);
        auto fp = identity::PeerIdentity::from_public_key(make_identity(91).public_key()).fingerprint_hex;
        lb.viewer.options().answer_timeout = 2s;

        // The host's consent prompt throws while a viewer is being admitted.
        lb.consent->fails = true;
        auto failed = co_await lb.connect(std::nullopt, fp);
        EXPECT_FALSE(failed);
        co_await co_eventually([&] { return faults.saw("onay sorusu gösterilemedi"); });
        EXPECT_TRUE(faults.saw("onay sorusu gösterilemedi"));

        // In a session, the task forwarding the host's messages fails on the video's start.
        lb.consent->fails = false;
        {
            std::lock_guard lock(lb.viewer_host.sink.mutex);
            lb.viewer_host.sink.fail_on = std::string(event_name::video_info);
        }
        auto ok = co_await lb.connect(std::nullopt, fp);
        CO_ASSERT_TRUE(ok);
        co_await co_eventually([&] { return faults.saw("olay iletilemedi"); });
        EXPECT_TRUE(faults.saw("olay iletilemedi"));
        EXPECT_EQ(faults.seen().size(), 2u);
        lb.stop();
    });
}

}  // namespace
}  // namespace ryn::app::commands
