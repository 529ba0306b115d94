#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "testing/co_assert.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/host_session_fakes.hpp"
#include "wire/close_codes.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::base;
using namespace ryn::host;
using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

struct Host {
    std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
    std::shared_ptr<ScriptedVideoSource> video = std::make_shared<ScriptedVideoSource>();
    std::shared_ptr<HostEventChannel> events;
    std::unique_ptr<HostHandle> handle;
    ryn::net::quic::EndpointPtr viewer_ep;
    identity::DeviceIdentity host_id = make_identity(41);
    identity::DeviceIdentity viewer_id = make_identity(42);

    Duration handshake_deadline = 10s;
    std::shared_ptr<TaskClock> clock;  // the steady clock when empty

    asio::awaitable<void> start(asio::io_context& io, bool with_video = true) {
        events = HostEventChannel::create(io.get_executor(), 64);
        HostConfig c;
        c.host_name = "Ev";
        c.bind_addr = SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        c.events = events;
        if (with_video) c.video = video;
        c.consent_timeout = 5s;
        c.handshake_deadline = handshake_deadline;
        if (clock) c.clock = clock;
        auto h = co_await start_host(std::move(c), host_id, consent);
        EXPECT_TRUE(h.has_value());
        handle = std::move(*h);
        viewer_ep = *ryn::net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
    }
    asio::awaitable<ViewerOutcome> connect() {
        ryn::wire::ViewerControl first = hello();
        co_return co_await raw_viewer(viewer_ep, handle->local_addr, viewer_id, std::move(first));
    }
    asio::awaitable<std::optional<event::SessionEnded>> session_end() {
        for (int i = 0; i < 300; ++i) {
            for (auto& e : drain_events(*events))
                if (auto* end = std::get_if<event::SessionEnded>(&e.what)) co_return *end;
            co_await sleep_for(10ms);
        }
        co_return std::nullopt;
    }
};

TEST(HostSession, KeyFrameRequestsAreThrottledAndAnOversizedFrameEndsTheSession) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        Host h;
        h.consent->auto_answer = 0;
        co_await h.start(io);
        auto v = co_await h.connect();
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
        const ryn::wire::ViewerControl key = ryn::wire::RequestKeyframe{};
        const ryn::wire::ViewerControl again = hello();
        co_await send_viewer_control(v.control.send, key);
        co_await send_viewer_control(v.control.send, again);  // a second Hello changes nothing
        co_await send_viewer_control(v.control.send, key);    // within 250 ms: ignored
        const std::uint8_t garbage[] = {0, 0, 0, 2, 0xFF, 0xFF};  // not a message: skipped
        (void)co_await ryn::net::framing::send_frame_bytes(v.control.send, garbage);
        co_await sleep_for(300ms);
        co_await send_viewer_control(v.control.send, key);
        co_await sleep_for(50ms);
        EXPECT_EQ(h.video->key_frame_requests, 2);

        const std::uint8_t too_long[] = {0x00, 0x04, 0x00, 0x01};  // 262145 bytes declared
        (void)co_await ryn::net::framing::send_frame_bytes(v.control.send, too_long);
        auto closed = co_await v.conn->closed();
        EXPECT_EQ(closed.code, ryn::wire::close_code::kProtocolError);
        EXPECT_EQ(closed.reason, "oturum sonlandi");
        auto end = co_await h.session_end();
        CO_ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->reason, SessionEndReason::bad_data);
        EXPECT_EQ(h.video->targets.back(), std::nullopt);  // any target given back
        co_await shutdown_host(std::move(h.handle));
    });
}

TEST(HostSession, RuntimeGoingAwayUnderALiveSessionTouchesNothingFreed) {
    // The body returns with the session and its tasks still running, and the runtime is destroyed
    // with them suspended: tearing a session down must never reach into waits already destroyed.
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        Host h;
        h.consent->auto_answer = 0;
        co_await h.start(io);
        auto v = co_await h.connect();
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
        for (int i = 0; i < 100 && !h.handle->shared->sessions().active(); ++i) co_await sleep_for(10ms);
        CO_ASSERT_TRUE(h.handle->shared->sessions().active());
        co_await sleep_for(100ms);
    });
}

TEST(HostSession, ShutdownReturnsOnceTheLiveSessionHasEnded) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        Host h;
        h.consent->auto_answer = 0;
        co_await h.start(io);
        auto v = co_await h.connect();
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
        for (int i = 0; i < 100 && !h.handle->shared->sessions().active(); ++i) co_await sleep_for(10ms);
        auto shared = h.handle->shared;
        co_await shutdown_host(std::move(h.handle));
        // No waiting here: the session, its tasks and its end report are all done.
        std::optional<SessionEndReason> ended;
        for (auto& e : drain_events(*h.events))
            if (auto* end = std::get_if<event::SessionEnded>(&e.what)) ended = end->reason;
        EXPECT_EQ(ended, std::optional<SessionEndReason>(SessionEndReason::stopped));
        EXPECT_TRUE(shared->sessions().idle());
        EXPECT_EQ(h.video->targets.back(), std::nullopt);  // the source was given back
    });
}

TEST(HostSession, DisconnectByTheHostUserMatchesTheSessionId) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        Host h;
        h.consent->auto_answer = 0;
        co_await h.start(io, false);
        auto v = co_await h.connect();
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
        EXPECT_FALSE(std::get<ryn::wire::HelloAck>(*v.reply).video.has_value());
        EXPECT_FALSE(disconnect_session(*h.handle, 999));
        EXPECT_TRUE(disconnect_session(*h.handle, 1));
        auto closed = co_await v.conn->closed();
        EXPECT_EQ(closed.code, ryn::wire::close_code::kDisconnectedByHost);
        EXPECT_EQ(closed.reason, "oturum sonlandirildi");
        auto end = co_await h.session_end();
        CO_ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->reason, SessionEndReason::host_user);
        EXPECT_FALSE(disconnect_session(*h.handle, std::nullopt));  // nothing active any more
        co_await shutdown_host(std::move(h.handle));
    });
}

TEST(HostSession, StopWhileThePromptIsOpenClosesItWithoutCoolDown) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        Host h;
        co_await h.start(io);
        auto shared = h.handle->shared;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            while (h.consent->queries.empty()) co_await sleep_for(5ms);
            stop_host(*h.handle);
        }, asio::detached);
        auto v = co_await h.connect();
        EXPECT_FALSE(v.reply.has_value());
        CO_ASSERT_TRUE(v.close.has_value());
        EXPECT_EQ(v.close->code, ryn::wire::close_code::kSharingStopped);
        for (int i = 0; i < 100 && h.consent->closed_calls.empty(); ++i) co_await sleep_for(10ms);
        CO_ASSERT_TRUE(h.consent->closed_calls.size() == 1);
        EXPECT_EQ(h.consent->closed_calls[0].second, ConsentOutcome::host_stopped);
        EXPECT_EQ(shared->cooldowns().size(), 0u);
        co_await shutdown_host(std::move(h.handle));
    });
}

// A viewer that cancels its own request while the host's user is being asked was not refused by
// anyone: it earns no cool-down, and its next request is asked about again at once.
TEST(HostSession, ViewerLeavingDuringThePromptEarnsNoCoolDown) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        Host h;
        co_await h.start(io);
        auto shared = h.handle->shared;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            while (h.consent->queries.empty()) co_await sleep_for(5ms);
            h.viewer_ep->close_all(wire::close_code::kAbandoned, "iptal edildi");  // the viewer's own cancel
        }, asio::detached);
        auto v = co_await h.connect();
        EXPECT_FALSE(v.reply.has_value());
        for (int i = 0; i < 100 && h.consent->closed_calls.empty(); ++i) co_await sleep_for(10ms);
        CO_ASSERT_TRUE(h.consent->closed_calls.size() == 1);
        EXPECT_EQ(h.consent->closed_calls[0].second, ConsentOutcome::viewer_left);
        EXPECT_EQ(shared->cooldowns().size(), 0u);

        // The same viewer asks again straight away: the host's user is asked, and says yes.
        h.consent->auto_answer = 0;
        h.viewer_ep = *ryn::net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
        auto again = co_await h.connect();
        CO_ASSERT_TRUE(again.reply.has_value());
        EXPECT_TRUE(std::holds_alternative<ryn::wire::HelloAck>(*again.reply)) << ryn::wire::debug_text(*again.reply);
        EXPECT_EQ(h.consent->queries.size(), 2u);
        co_await shutdown_host(std::move(h.handle));
    });
}

// Virtual time that also counts the waits begun for each instant, so a test can tell when the host
// has started waiting for something before it lets the time pass.
class CountingClock final : public TaskClock {
public:
    Instant now() const override { return time_.now(); }
    asio::awaitable<void> sleep_until(Instant deadline) override {
        {
            std::lock_guard lock(mu_);
            ++waits_[deadline];
        }
        co_await time_.sleep_until(deadline);
    }
    int waits_for(Instant deadline) const {
        std::lock_guard lock(mu_);
        auto it = waits_.find(deadline);
        return it == waits_.end() ? 0 : it->second;
    }
    void advance(Duration d) { time_.advance(d); }

private:
    VirtualTaskClock time_;
    mutable std::mutex mu_;
    std::map<Instant, int> waits_;
};

TEST(HostSession, HelloMustArriveWithinTheDeadline) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        // Virtual time: a handshake slowed down by a loaded machine must not use up the deadline
        // before the silence the test means to time out even starts.
        auto clock = std::make_shared<CountingClock>();
        Host h;
        h.clock = clock;
        h.handshake_deadline = 9s;
        co_await h.start(io);
        auto cfg = ryn::identity::trust::build_viewer_client_config(h.viewer_id, std::make_shared<ryn::identity::trust::PinnedServerVerifier>(std::nullopt),
                                                     std::chrono::milliseconds(10));
        // Handshake, then silence: the deadline covers the Hello too.
        const Instant deadline = clock->now() + std::chrono::duration_cast<Instant::duration>(h.handshake_deadline);
        auto silent = *h.viewer_ep->connect(h.handle->local_addr, *cfg);
        CO_ASSERT_TRUE((co_await silent->established()).has_value());
        auto bi = co_await silent->open_bi();
        // The host waits against the one deadline for its side of the handshake, then for the
        // Hello; once it waits for the Hello, the deadline passes.
        for (int i = 0; i < 2000 && clock->waits_for(deadline) < 2; ++i) co_await sleep_for(10ms);
        CO_ASSERT_TRUE(clock->waits_for(deadline) >= 2);
        EXPECT_FALSE(silent->close_reason().has_value());  // nothing ends before its time
        clock->advance(h.handshake_deadline);
        auto closed = co_await silent->closed();
        EXPECT_EQ(closed.code, ryn::wire::close_code::kNoValidHello);
        EXPECT_EQ(closed.reason, "gecerli hello yok");
        // Handshake, then gone before any stream: "hello yok" and no event.
        auto quitter = *h.viewer_ep->connect(h.handle->local_addr, *cfg);
        CO_ASSERT_TRUE((co_await quitter->established()).has_value());
        quitter->close(0, "viewer kapatti");
        co_await sleep_for(100ms);
        auto events = drain_events(*h.events);
        EXPECT_EQ(events.size(), 1u);  // only the malformed refusal of the silent one
        co_await shutdown_host(std::move(h.handle));
    });
}

}  // namespace
