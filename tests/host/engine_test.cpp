#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "testing/host/host_loopback.hpp"
#include "testing/virtual_clock.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::base;
using namespace ryn::host;
using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

// Port 0 lets the system pick a free port, so the real one must be read from local_addr after the
// start.
HostConfig loopback_config() {
    HostConfig c;
    c.host_name = "Ev";
    c.bind_addr = SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
    return c;
}

TEST(HostStart, WithoutRendezvousTheRegistrationIsClosedAndInactive) {
    run_loopback([](asio::io_context&) -> asio::awaitable<void> {
        auto id = make_identity(31);
        auto cfg = loopback_config();
        cfg.max_handshakes = 0;  // behaves as 1
        cfg.exempt_ips = {asio::ip::make_address("::ffff:192.0.2.7"), asio::ip::make_address("::192.0.2.7")};
        auto h = co_await start_host(std::move(cfg), id, nullptr);
        EXPECT_TRUE(h.has_value());
        // ASSERT macros use a plain return, which a coroutine cannot contain, hence EXPECT
        // followed by co_return.
        if (!h) co_return;
        auto host = std::move(*h);
        EXPECT_NE(host->local_addr.port(), 0);
        EXPECT_FALSE(host->registration_running());
        EXPECT_TRUE(host->registration->closed());
        EXPECT_EQ(host->registration->get().kind, RegistrationState::Kind::Stopped);
        EXPECT_EQ(host->shared->handshake_slots().max_total(), 1u);
        EXPECT_TRUE(host->shared->limiter().is_exempt(asio::ip::make_address("192.0.2.7")));
        EXPECT_TRUE(host->shared->limiter().is_exempt(asio::ip::make_address("::192.0.2.7")));
        EXPECT_TRUE(host->shared->running()->get());
        auto shared = host->shared;
        co_await shutdown_host(std::move(host));
        EXPECT_FALSE(shared->running()->get());
        EXPECT_TRUE(shared->stopping());
    });
}

TEST(HostStart, FaultInTheRegistrationTaskIsShownAndTheHostGoesOn) {
    run_loopback([](asio::io_context&) -> asio::awaitable<void> {
        auto id = make_identity(32);
        auto cfg = loopback_config();
        cfg.rendezvous = RendezvousConfig{"rv.example:47625", {}};
        auto seen_relay = std::make_shared<bool>(false);
        cfg.registration = [seen_relay](rendezvous::RegistrationParams params) -> asio::awaitable<void> {
            params.on_relay(SocketAddress(asio::ip::make_address("::ffff:198.51.100.9"), 4000));
            *seen_relay = true;
            throw std::runtime_error("boom");
            // Never reached, but it makes the lambda a coroutine: the exception then surfaces when
            // the task is awaited, not when the function is called.
            co_return;
        };
        auto h = co_await start_host(std::move(cfg), id, nullptr);
        EXPECT_TRUE(h.has_value());
        if (!h) co_return;
        auto host = std::move(*h);
        // The failure arrives through a watched state, so the test waits for it instead of
        // assuming it is set when start_host returns.
        co_await host->registration->wait_for([](const RegistrationState& s) {
            return s.kind == RegistrationState::Kind::Failed;
        });
        EXPECT_TRUE(*seen_relay);
        EXPECT_EQ(host->registration->get().text,
                  "İnternet üzerinden erişim beklenmedik biçimde durdu.      Paylaşımı durdurup yeniden başlatın.");
        // size() counts bytes: the message expected above has 94 characters, nine of which take
        // two bytes in UTF-8, giving 103.
        EXPECT_EQ(std::string(kRegistrationFailedText).size(), 103u);
        EXPECT_EQ(host->registration_error->get(), std::optional<std::string>(kRegistrationErrorText));
        // The relay was recorded in canonical form and exempted in the limiter.
        EXPECT_TRUE(host->shared->is_relayed_address(SocketAddress(asio::ip::make_address("198.51.100.9"), 4000)));
        EXPECT_TRUE(host->shared->limiter().is_exempt(asio::ip::make_address("198.51.100.9")));
        EXPECT_TRUE(host->shared->running()->get());
        co_await shutdown_host(std::move(host));
    });
}

TEST(HostStart, PortHeldElsewhereFailsWithBindAfterTheRetries) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        // Keeps its port bound for the whole test, so every bind attempt on the same endpoint
        // fails.
        asio::ip::udp::socket holder(io, SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
        auto clock = std::make_shared<VirtualTaskClock>();
        bool pumping = true;
        int advanced = 0;
        // Virtual time moves only when advanced, so the waits between bind attempts need this loop
        // beside start_host: each real sleep of 1 ms adds 50 virtual ms.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            while (pumping) {
                co_await sleep_for(1ms);
                clock->advance(50ms);
                ++advanced;
            }
        }, asio::detached);
        auto id = make_identity(33);
        auto cfg = loopback_config();
        cfg.bind_addr = holder.local_endpoint();
        cfg.clock = clock;
        const Instant t0 = clock->now();
        auto h = co_await start_host(std::move(cfg), id, nullptr);
        pumping = false;
        EXPECT_FALSE(h.has_value());
        if (h) co_return;
        EXPECT_EQ(h.error().kind(), ryn::wire::TransportErrorKind::Bind) << h.error().text();
        // Ten retries 150 ms apart.
        EXPECT_GE(clock->now() - t0, 1500ms);
        // Each 150 ms wait needs three 50 ms steps, so ten waits take 30 steps or 1500 ms; the
        // bound tolerates up to three extra steps.
        EXPECT_LT(clock->now() - t0, 1700ms);
    });
}

// Whoever still holds the old engine's state (a supervisor that has not ended yet) does not keep
// its socket: the shutdown releases the port.
TEST(HostStart, RestartOnTheSamePortAfterShutdown) {
    run_loopback([](asio::io_context&) -> asio::awaitable<void> {
        auto id = make_identity(34);
        auto first = co_await start_host(loopback_config(), id, nullptr);
        EXPECT_TRUE(first.has_value());
        if (!first) co_return;
        const auto port = (*first)->local_addr.port();
        // Stays alive past the second start, so the port cannot be freed merely by this state
        // being destroyed.
        const std::shared_ptr<HostShared> still_held = (*first)->shared;
        co_await shutdown_host(std::move(*first));
        auto cfg = loopback_config();
        // Replaces port 0 with the first host's actual port; otherwise the system could pick
        // another and the restart would prove nothing.
        cfg.bind_addr.port(port);
        auto second = co_await start_host(std::move(cfg), id, nullptr);
        EXPECT_TRUE(second.has_value());
        if (second) co_await shutdown_host(std::move(*second));
    });
}

TEST(HostStart, DroppingTheHandleStopsWithoutWaiting) {
    run_loopback([](asio::io_context&) -> asio::awaitable<void> {
        auto id = make_identity(35);
        auto h = co_await start_host(loopback_config(), id, nullptr);
        EXPECT_TRUE(h.has_value());
        if (!h) co_return;
        auto shared = (*h)->shared;
        h = Err{ryn::wire::TransportError::cancelled()};  // drops the handle
        // Nothing is awaited since the drop, so destroying the handle must itself have set both
        // the stopping flag and the shutdown signal.
        EXPECT_TRUE(shared->stopping());
        EXPECT_TRUE(shared->shutdown_signal()->get());
        // running() may turn false only later, as dropping the handle does not wait for the host
        // to finish.
        co_await shared->running()->wait_for([](bool running) { return !running; });
        EXPECT_FALSE(shared->running()->get());
    });
}

}  // namespace
