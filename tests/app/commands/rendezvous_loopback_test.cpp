// Connecting by device number, end to end on 127.0.0.1: a host engine registered with our own
// rendezvous server, the viewer engine looking the number up and reaching the host directly,
// after hole punching through a filter in front of the host, and through the server's relay.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/commands/viewer_commands.hpp"
#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "rendezvous/failures.hpp"
#include "testing/co_assert.hpp"
#include "testing/eventually.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/viewer_host_loopback.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/net/punch_gate.hpp"
#include "testing/net/rendezvous_server.hpp"
#include "testing/secret_text.hpp"
#include "testing/seeded_identity.hpp"

namespace ryn::app::commands {
namespace {

namespace event_name = event_name;
using namespace std::chrono_literals;
using ryn::testing::co_eventually;
using ryn::testing::make_identity;

// The host stores only a hash of this code. The relay test also searches the carried bytes for it,
// so it should stay a string that cannot turn up by chance.
constexpr const char* kAccessCode = "gizliKod2024";

// The calls have an order: use_server() and failure_threshold come before start_host(), which
// copies both into the host's configuration, and put_gate() comes after it because it needs the
// host's bound address.
struct RendezvousLoopback : ryn::testing::ViewerHostEngines {
    std::unique_ptr<ryn::testing::RendezvousServerThread> rv_thread =
        std::make_unique<ryn::testing::RendezvousServerThread>();
    std::shared_ptr<ryn::testing::PunchGate> gate;
    // The key comes from a fixed seed, and the number and fingerprint are computed from it, so a
    // test knows both before the host runs. It must stay declared above them, since members are
    // initialised in declaration order.
    identity::DeviceIdentity host_key = make_identity(41);
    std::string number = identity::device_number_of_key(host_key.public_key());
    std::string fingerprint = identity::PeerIdentity::from_public_key(host_key.public_key()).fingerprint_hex;

    explicit RendezvousLoopback(asio::io_context& i) : ViewerHostEngines(i) {
        viewer.options().answer_timeout = 15s;
        // The server thread already exists here, because default member initialisers run before
        // the constructor body.
        viewer_host.rendezvous = {rendezvous::RendezvousSetting::Kind::Configured, rv().config()};
    }

    ryn::testing::RendezvousServerThread& rv() { return *rv_thread; }
    // Another server in place of the default one (before the host starts).
    void use_server(rendezvous::server::ServerOptions options) {
        // The viewer's settings are written again after the swap, since the configuration they
        // held was taken from the server being replaced.
        rv_thread = std::make_unique<ryn::testing::RendezvousServerThread>(std::move(options));
        viewer_host.rendezvous = {rendezvous::RendezvousSetting::Kind::Configured, rv().config()};
    }
    // Read once by start_host(), so a later change has no effect on a running host.
    std::uint32_t failure_threshold = 10;

    // Starts the host with the fixture's key and access code and answers true only once it is
    // registered. A false answer means that the pattern source, the host or the registration did
    // not come up, and callers stop there.
    asio::awaitable<bool> start_host() {
        if (!start_pattern()) co_return false;
        auto c = host_config("Uzak Ofis");
        c.pin_hash = *identity::make_pin_hash(kAccessCode);
        c.rendezvous = rv().config();
        c.pin_failure_threshold = failure_threshold;
        auto h = co_await host::start_host(std::move(c), host_key, consent);
        EXPECT_TRUE(h.has_value());
        if (!h) co_return false;
        host = std::move(*h);
        // The host is up before its registration is done. A lookup made in between could be
        // answered as if the host were offline, so the wait belongs to starting.
        co_return co_await co_eventually([&] {
            return host->registration->get().kind == rendezvous::RegistrationState::Kind::Registered;
        });
    }

    // A filter in front of the host; lookups then name the filter as the host's address.
    void put_gate(ryn::testing::PunchGate::Mode mode) {
        // The host must be running, as its local address is where the filter passes traffic on to.
        gate = std::make_shared<ryn::testing::PunchGate>(io.get_executor(), host->local_addr, mode);
        gate->start();
        rv().server().set_reported_host_address(gate->address());
    }

    // The accepted value is the fingerprint the user has agreed to, or nothing on a first attempt.
    // Success carries the session's description as JSON text.
    asio::awaitable<base::Result<std::string, CommandError>> connect(std::optional<std::string> accept,
                                                               std::string code = kAccessCode) {
        auto attempt = commands::viewer_connect(viewer, number, ryn::testing::secret_text(code), std::move(accept));
        co_return co_await std::move(attempt);
    }

    // Collects the steps of every progress event sent so far, in order. Events of earlier attempts
    // on the same fixture are included, so a test that connects twice sees both.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (const auto& p : viewer_host.sink.named(event_name::connect_progress)) {
            out.push_back(nlohmann::json::parse(p).value("step", ""));
        }
        return out;
    }

    // Video reaches the viewer and input reaches the host.
    asio::awaitable<void> check_session_flows() {
        // The count adds up over the polls, because three frames need not be waiting at the same
        // moment. The session is dereferenced unchecked, so this may be called only after a
        // successful connect.
        std::size_t frames = 0;
        co_await co_eventually([&] {
            frames += viewer.current_session()->frames->take_up_to(64).size();
            return frames >= 3;
        });
        EXPECT_GE(frames, 3u);
        std::vector<wire::InputEvent> batch;
        batch.emplace_back(wire::MouseMove{0.5, 0.5});
        EXPECT_TRUE(co_await commands::send_input_batch(viewer, std::move(batch)));
        std::size_t received = 0;
        co_await co_eventually([&] {
            // Empties the channel on each poll: the loop goes on until try_receive finds nothing,
            // and the handler adds the size of each batch it is given.
            while (input->try_receive([&](asio::error_code, std::vector<wire::InputEvent> b) { received += b.size(); })) {
            }
            return received >= 1;
        });
        EXPECT_GE(received, 1u);
    }

    // As the engines stop, with the filter going once the host behind it has stopped.
    void stop() {
        // Tests call this at their end and the destructor calls it again, so every step has to
        // bear a second run. Resetting the host pointer makes the second run skip stop_host. The
        // viewer is closed first, while the host is still there.
        close_active_viewer(viewer);
        if (host) host::stop_host(*host);
        host.reset();
        if (gate) gate->stop();
        if (capture) capture->stop();
    }
    // Covers a body that ends early on a failed assertion, before its own stop().
    ~RendezvousLoopback() { stop(); }
};

template <class F>
void run_rendezvous_loopback(F body, std::chrono::seconds limit = 90s) {
    ryn::testing::run_viewer_loopback<RendezvousLoopback>(std::move(body), limit);
}

// Two attempts in a row: the first is refused with the fingerprint in its details, the second
// hands that fingerprint back as accepted and gets a session.
TEST(RendezvousLoopback, ByNumberFirstTheFingerprintThenDirectly) {
    run_rendezvous_loopback([](RendezvousLoopback& lb) -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await lb.start_host());
        // Unknown key: the number is only looked up and the user is shown the fingerprint.
        auto first = co_await lb.connect(std::nullopt);
        CO_ASSERT_TRUE(!first);
        EXPECT_EQ(first.error().kind, "unknown_host");
        CO_ASSERT_TRUE(first.error().details);
        EXPECT_EQ(first.error().details->fingerprint, lb.fingerprint);

        auto ok = co_await lb.connect(lb.fingerprint);
        CO_ASSERT_TRUE(ok);
        auto info = nlohmann::json::parse(*ok);
        EXPECT_EQ(info["route"], "direct");
        EXPECT_EQ(info["host_name"], "Uzak Ofis");
        const auto steps = lb.steps();
        // Checks that each step was reported, not their order or that no others came between.
        for (const char* s : {"contacting_server", "looking_up", "trying_direct", "reached", "waiting_approval"}) {
            EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << s;
        }
        co_await lb.check_session_flows();
        lb.stop();
    });
}

// The filter stands between viewer and host, yet the route must still be "direct". The punch
// counter shows that the way was opened by the host's own traffic.
TEST(RendezvousLoopback, ByNumberAfterHolePunchingThroughAFilter) {
    run_rendezvous_loopback([](RendezvousLoopback& lb) -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await lb.start_host());
        lb.put_gate(ryn::testing::PunchGate::Mode::punched_sources);
        auto ok = co_await lb.connect(lb.fingerprint);
        CO_ASSERT_TRUE(ok);
        EXPECT_EQ(nlohmann::json::parse(*ok)["route"], "direct");
        EXPECT_GE(lb.gate->punches.load(), 1u);
        co_await lb.check_session_flows();
        lb.stop();
    });
}

TEST(RendezvousLoopback, ThroughTheRelaySeeingOnlyCiphertext) {
    run_rendezvous_loopback([](RendezvousLoopback& lb) -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await lb.start_host());
        // With the filter shut no direct attempt gets through, which leaves the relay as the way
        // to the host.
        lb.put_gate(ryn::testing::PunchGate::Mode::shut);
        // Both are shared with the tap through copies of the pointers, so they stay valid for as
        // long as the server keeps the tap. The mutex is there because the tap runs with the
        // server while the test reads from its own loop.
        auto seen = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
        auto seen_mutex = std::make_shared<std::mutex>();
        // Set before connecting, so the handshake is recorded along with the session that follows.
        lb.rv().server().relay()->set_tap([seen, seen_mutex](std::span<const std::uint8_t> d) {
            std::lock_guard lock(*seen_mutex);
            seen->emplace_back(d.begin(), d.end());
        });
        auto ok = co_await lb.connect(lb.fingerprint);
        CO_ASSERT_TRUE(ok);
        EXPECT_EQ(nlohmann::json::parse(*ok)["route"], "relay");
        const auto steps = lb.steps();
        EXPECT_NE(std::find(steps.begin(), steps.end(), "trying_relay"), steps.end());
        // While the relayed session is open, the host keeps exactly one relay address in its set.
        // The end of the test waits for this count to fall back to 0.
        EXPECT_EQ(lb.host->shared->relay_address_count(), 1u);
        co_await lb.check_session_flows();

        // Nothing the relay carried is readable: no access code, no control message in clear.
        {
            // The lock lives in a block of its own and is released before the wait below. Held any
            // longer, it would stall the tap on the next datagram.
            std::lock_guard lock(*seen_mutex);
            // Guards the search against passing on an empty or nearly empty recording.
            EXPECT_GT(seen->size(), 10u);
            const std::string needles[] = {kAccessCode, "Hello", "HelloAck", "VideoStart", "Uzak Ofis", "izleyici"};
            for (const auto& d : *seen) {
                // A view with an explicit length, because the datagrams may contain zero bytes
                // that would end a C string early.
                const std::string_view bytes(reinterpret_cast<const char*>(d.data()), d.size());
                for (const auto& n : needles) EXPECT_EQ(bytes.find(n), std::string_view::npos) << n;
            }
        }
        // The relayed session ends: its relay address leaves the host's set.
        close_active_viewer(lb.viewer);
        EXPECT_TRUE(co_await co_eventually([&] { return lb.host->shared->relay_address_count() == 0; }));
        lb.stop();
    });
}


TEST(RendezvousLoopback, EveryServerFailureReachesTheViewerAsItsCode) {
    // One row of the table: the fault the server is given, the close code that goes with it (0
    // where the fault takes none), whether the viewer expects a wrong server key, whether a host
    // registers first, and the error kind the viewer must answer.
    struct Case {
        const char* what;
        ryn::testing::ServerFault fault;
        std::uint64_t code;
        bool wrong_key;
        bool register_host;
        const char* kind;
    };
    using Fault = ryn::testing::ServerFault;
    // Close codes 1 and 2 end as "rv_version", like an oversize or undecodable frame, while 4 and
    // 6 end as "rv_unreachable", like silence. Only the forged peer row registers a host, so the
    // others fail without one.
    const Case cases[] = {
        {"not registered", Fault::None, 0, false, false, "rv_host_offline"},
        {"another server key", Fault::None, 0, true, false, "rv_server_identity"},
        {"oversize frame", Fault::OversizeFrame, 0, false, false, "rv_version"},
        {"undecodable frame", Fault::BadCbor, 0, false, false, "rv_version"},
        {"closed with code 2", Fault::CloseWithCode, 2, false, false, "rv_version"},
        {"closed with code 1", Fault::CloseWithCode, 1, false, false, "rv_version"},
        {"closed with code 4", Fault::CloseWithCode, 4, false, false, "rv_unreachable"},
        {"closed with code 6", Fault::CloseWithCode, 6, false, false, "rv_unreachable"},
        // Nothing the lookup waits for comes (a Pong is not an answer to it): the wait runs out.
        {"silence", Fault::Silence, 0, false, false, "rv_unreachable"},
        {"a pong for the lookup", Fault::WrongFirstAnswer, 0, false, false, "rv_unreachable"},
        {"forged peer", Fault::ForgedPeer, 0, false, true, "rv_bad_answer"},
    };
    for (const auto& c : cases) {
        // Each row runs on a fixture of its own, so no fault or audit row carries over. Capturing
        // the row by reference is fine because the table outlives the loop.
        run_rendezvous_loopback([&c](RendezvousLoopback& lb) -> asio::awaitable<void> {
            // The host registers before the fault is switched on, so the fault meets the viewer's
            // lookup and not the registration.
            if (c.register_host) CO_ASSERT_TRUE(co_await lb.start_host());
            lb.rv().faults().set(c.fault, c.code);
            // Flipping the lowest bit always changes the byte, for example 0x40 to 0x41. Only the
            // viewer's expectation changes; the server keeps its real key.
            if (c.wrong_key) lb.viewer_host.rendezvous.config->fingerprint[0] ^= 1;
            auto r = co_await lb.connect(lb.fingerprint);
            CO_ASSERT_TRUE(!r);
            EXPECT_EQ(r.error().kind, c.kind) << c.what;
            const auto kind = c.kind;
            // The server the user set up is named by its address, never by the publisher's name.
            const auto& server = lb.viewer_host.rendezvous.config->server;
            // Walks all error kinds to find the one whose code the viewer answered, then builds
            // the sentence for it with the user's server filled in.
            for (std::size_t i = 0; i < wire::kRvErrorKindCount; ++i) {
                const auto k = static_cast<wire::RvErrorKind>(i);
                if (wire::rv_error_kind_code(k) != kind) continue;
                const auto sentence = rendezvous::name_server(wire::rv_error_sentence(k), server);
                // A search that may match only at position 0 is a prefix test: the message must
                // begin with the sentence but may go on after it.
                EXPECT_EQ(r.error().message.rfind(sentence, 0), 0u) << c.what << ": " << r.error().message;
            }
            EXPECT_EQ(r.error().message.find("Molvenia"), std::string::npos) << c.what << ": " << r.error().message;
            // The last audit row must be the failed connection, recorded under the number that was
            // dialled.
            const auto rows = lb.viewer_host.audit_rows();
            CO_ASSERT_TRUE(!rows.empty());
            EXPECT_EQ(rows.back().tip, "baglanti_hata");
            EXPECT_EQ(rows.back().karsi, lb.number);
            EXPECT_EQ(rows.back().detay.find("Molvenia"), std::string::npos) << c.what << ": " << rows.back().detay;
            lb.stop();
        });
    }
}

TEST(RendezvousLoopback, AHostWithAnotherKeyThanLookedUpIsRefused) {
    run_rendezvous_loopback([](RendezvousLoopback& lb) -> asio::awaitable<void> {
        // Without a relay there is no other way round, so the outcome depends on who answers at
        // the reported address.
        rendezvous::server::ServerOptions no_relay = ryn::testing::loopback_server_options();
        no_relay.relay_enabled = false;
        lb.use_server(no_relay);
        CO_ASSERT_TRUE(co_await lb.start_host());
        // Another computer answers at the address the server reports.
        host::HostConfig other;
        other.host_name = "Sahte";
        // Port 0 lets the system pick a free port. The port actually bound is in local_addr, which
        // is what the server is told to report.
        other.bind_addr = host::admission::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        auto impostor = co_await host::start_host(std::move(other), make_identity(99), lb.consent);
        CO_ASSERT_TRUE(impostor);
        lb.rv().server().set_reported_host_address((*impostor)->local_addr);
        // The viewer accepts the real host's fingerprint. The computer that answers shows a key
        // from seed 99 instead of 41, so the acceptance does not cover it.
        auto r = co_await lb.connect(lb.fingerprint);
        CO_ASSERT_TRUE(!r);
        // The impostor's key is shown to be compared, never taken for the host's.
        EXPECT_EQ(r.error().kind, "unknown_host");
        CO_ASSERT_TRUE(r.error().details);
        EXPECT_EQ(r.error().details->fingerprint,
                  identity::PeerIdentity::from_public_key(make_identity(99).public_key()).fingerprint_hex);
        // A refusal must leave no session behind, not even one that is half open.
        EXPECT_FALSE(lb.viewer.current_session_id());
        // This second host is not held by the fixture, so stop() would not reach it.
        host::stop_host(**impostor);
        lb.stop();
    });
}

TEST(RendezvousLoopback, AnotherKeyThanTheKnownHostsIsRefusedBeforeAnyAttempt) {
    run_rendezvous_loopback([](RendezvousLoopback& lb) -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await lb.start_host());
        // The filter is here for its counters: it stands on the way to the host and shows
        // afterwards whether the viewer or the host sent anything through it.
        lb.put_gate(ryn::testing::PunchGate::Mode::punched_sources);
        // The listed key has the host's device number (same first four bytes) but differs in its
        // last byte: the server's answer names another key than the one expected.
        auto fp = *identity::parse_fingerprint_hex(lb.fingerprint);
        fp.back() ^= 0x01;
        const std::string listed = identity::encode_hex_lower(fp);
        // Makes sure that the changed key still gives the same number. Otherwise the listed entry
        // would not belong to the number dialled, and the test would check a different case.
        CO_ASSERT_TRUE(identity::PeerIdentity::from_fingerprint(fp).device_id == lb.number);
        {
            auto& s = lb.viewer_host.settings_store;
            // Taken in a block of its own so that the mutex is not held across the co_await below.
            std::lock_guard lock(s.settings_mutex());
            s.settings().known_hosts = {{fp, "", std::string("Uzak Ofis")}};
        }
        auto r = co_await lb.connect(std::nullopt);
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().kind, "host_key_changed");
        CO_ASSERT_TRUE(r.error().details);
        EXPECT_EQ(r.error().details->fingerprint, lb.fingerprint);
        // Both fingerprints are handed over, the one the server named and the one on the list, so
        // that the user can compare them.
        EXPECT_EQ(r.error().details->known_fingerprint, listed);
        // Nothing was sent toward the host: no punching, no connection attempt, no route step.
        EXPECT_EQ(lb.gate->punches.load(), 0u);
        EXPECT_EQ(lb.gate->dropped.load(), 0u);
        const auto steps = lb.steps();
        for (const char* s : {"trying_local", "trying_direct", "trying_relay", "reached"}) {
            EXPECT_EQ(std::find(steps.begin(), steps.end(), s), steps.end()) << s;
        }
        EXPECT_FALSE(lb.viewer.current_session_id());
        lb.stop();
    });
}

TEST(RendezvousLoopback, WrongCodesThroughTheRelayStillCountInTheGlobalLimiter) {
    run_rendezvous_loopback([](RendezvousLoopback& lb) -> asio::awaitable<void> {
        // Has to be set before start_host(), which copies it. Two wrong codes are then enough to
        // lock.
        lb.failure_threshold = 2;
        // Each attempt gets a relay session of its own, which lasts until it has been idle a while.
        auto options = ryn::testing::loopback_server_options();
        // Three attempts follow, two with a wrong code and one with the right one. A limit of 8
        // leaves room for all of them at once, so none fails for want of a relay session.
        options.max_relays_per_host = 8;
        options.max_relays_per_viewer = 8;
        options.max_relays_per_address = 8;
        lb.use_server(options);
        CO_ASSERT_TRUE(co_await lb.start_host());
        lb.put_gate(ryn::testing::PunchGate::Mode::shut);
        // The first failure must still be answered as "pin_failed", and so must the second, which
        // reaches the threshold. The lock shows from the next attempt on.
        for (int i = 0; i < 2; ++i) {
            auto r = co_await lb.connect(lb.fingerprint, "yanlisKod99");
            CO_ASSERT_TRUE(!r);
            EXPECT_EQ(r.error().kind, "pin_failed") << i;
        }
        // The relay's address is exempt per address, yet the global window counted both.
        EXPECT_TRUE(lb.host->shared->limiter().is_exempt(asio::ip::make_address("127.0.0.1")));
        // A remaining time is present only while the global lock runs.
        EXPECT_TRUE(lb.host->shared->limiter().status().global_remaining.has_value());
        // This attempt carries the right code and is refused all the same, so the lock does not
        // depend on the code given.
        auto locked = co_await lb.connect(lb.fingerprint);
        CO_ASSERT_TRUE(!locked);
        EXPECT_EQ(locked.error().kind, "pin_locked");
        lb.stop();
    });
}

}  // namespace
}  // namespace ryn::app::commands
