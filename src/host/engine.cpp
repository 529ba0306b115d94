#include "host/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/race.hpp"
#include "base/system_error_text.hpp"
#include "base/task_fault.hpp"
#include "identity/trust/client_config.hpp"
#include "wire/close_codes.hpp"

namespace ryn::host {

using namespace std::chrono_literals;

HostHandle::~HostHandle() {
    if (shared) stop_host(*this);
}

void stop_host(HostHandle& handle) { handle.shared->stop(); }

bool disconnect_session(HostHandle& handle, std::optional<std::uint64_t> session_id) {
    return handle.shared->disconnect_session(session_id);
}

void disconnect_session_if_blocked(HostHandle& handle) { handle.shared->disconnect_session_if_blocked(); }

asio::awaitable<base::Result<std::unique_ptr<HostHandle>, wire::TransportError>> start_host(
    HostConfig config, const identity::DeviceIdentity& identity, std::shared_ptr<ConsentHandler> consent) {
    const auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<HostShared>(std::move(config), std::move(consent));
    const HostConfig& cfg = shared->config();

    auto server = identity::trust::build_host_server_config(identity, shared->policy_ptr());
    if (!server) co_return base::Err{std::move(server).error()};

    net::quic::EndpointOptions options;
    options.server = *server;
    const std::uint64_t handshakes = std::max<std::uint64_t>(cfg.max_handshakes, 1);
    options.max_pending_incoming =
        handshakes > SIZE_MAX / 4 ? SIZE_MAX : static_cast<std::size_t>(handshakes * 4);
    options.ipv6_dual_stack = false;  // the host listens where it is told, nothing more

    // The port may still be held by the previous run of sharing for a moment.
    net::quic::EndpointPtr endpoint;
    for (int retries = 0;; ++retries) {
        auto bound = net::quic::Endpoint::bind(ex, cfg.bind_addr, options);
        if (bound) {
            endpoint = std::move(*bound);
            break;
        }
        const std::error_code ec = bound.error();
        if ((ec == std::errc::address_in_use || ec == asio::error::address_in_use) && retries < 10) {
            co_await shared->clock().sleep_for(150ms);
            continue;
        }
        co_return base::Err{wire::TransportError::bind(base::system_error_text(ec))};
    }
    shared->set_endpoint(endpoint);

    std::optional<rendezvous::RendezvousClient> rendezvous_client;
    if (cfg.rendezvous) {
        auto built = rendezvous::make_rendezvous_client(identity, cfg.rendezvous->fingerprint);
        if (!built) {
            endpoint->close(wire::close_code::kEnded, "");
            co_return base::Err{std::move(built).error()};
        }
        rendezvous_client = std::move(*built);
    }

    auto handle = std::unique_ptr<HostHandle>(new HostHandle());
    handle->local_addr = endpoint->local_address();
    handle->endpoint = endpoint;
    handle->shared = shared;
    asio::co_spawn(ex, accept_loop(endpoint, shared, handle->accept_done_), base::report_task_faults());
    asio::co_spawn(ex, HostShared::report_refusals_periodically(shared), base::report_task_faults());

    if (cfg.rendezvous) {
        std::weak_ptr<HostShared> weak = shared;
        rendezvous::RegistrationParams params;
        params.config = *cfg.rendezvous;
        params.local_addr = handle->local_addr;
        params.endpoint = endpoint;
        params.client = *rendezvous_client;
        params.state = handle->registration;
        params.stop = shared->shutdown_signal();
        params.on_relay = [weak](const admission::SocketAddress& relay) {
            if (auto s = weak.lock()) s->register_relay_address(relay);
        };
        params.relay_arrivals = shared->relay_activity();
        params.last_problem = handle->registration_error;
        params.clock = shared->clock_ptr();
        handle->registration_done_ = base::WatchCell<bool>::create(false);
        RegistrationTask task = cfg.registration ? cfg.registration : RegistrationTask(rendezvous::run_registration);
        auto supervised =
            supervise_registration(std::move(task), std::move(params), handle->registration_error, handle->registration_done_);
        asio::co_spawn(ex, std::move(supervised), base::report_task_faults());
    } else {
        handle->registration->close();
    }
    co_return handle;
}

AttemptDecision decide_attempt(HostShared& shared, const admission::SocketAddress& remote, bool address_validated,
                               std::optional<base::Duration> retry_round_trip) {
    AttemptDecision d;
    const admission::IpAddress address = admission::normalize_address(remote.address());
    const std::uint64_t max_handshakes = std::max<std::uint64_t>(shared.config().max_handshakes, 1);
    // Once half the slots are taken, unvalidated attempts must first prove their address.
    if (!address_validated && shared.handshake_slots().total() * 2 >= max_handshakes) {
        d.action = AttemptDecision::Action::retry;
        return d;
    }
    // Each relayed session is one source of its own (the relay's address is exempt from the
    // access-code limits, not from the share of places); another exempt address only counts
    // when an attempt must give way.
    const bool relayed = shared.is_relayed_address(remote);
    if (relayed) shared.relay_activity()->modify([](std::uint64_t& n) { ++n; });
    const auto source = relayed ? admission::relayed_source(remote) : admission::direct_source(address);
    const bool limited = relayed || !shared.limiter().is_exempt(address);
    admission::HandshakeSlots::Newcomer newcomer{source, limited, remote, shared.clock().now(), {}};
    if (address_validated && retry_round_trip) newcomer.round_trip = *retry_round_trip;
    auto taken = shared.handshake_slots().try_take(newcomer);
    if (taken.gave_way) shared.emit_refusal(std::nullopt, *taken.gave_way, std::nullopt, admission::refusal::TooMany{});
    if (taken.slot) {
        d.slot = std::move(taken.slot);
        d.action = AttemptDecision::Action::admit;
        return d;
    }
    d.action = AttemptDecision::Action::refuse;
    shared.emit_refusal(std::nullopt, remote, std::nullopt, admission::refusal::TooMany{});
    return d;
}

asio::awaitable<void> accept_loop(net::quic::EndpointPtr endpoint, std::shared_ptr<HostShared> shared,
                                  std::shared_ptr<base::WatchCell<bool>> done) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto incoming = co_await endpoint->accept();
        if (!incoming) break;
        const admission::SocketAddress remote = incoming->remote_address();
        auto d = decide_attempt(*shared, remote, incoming->remote_address_validated(), incoming->retry_round_trip());
        switch (d.action) {
            case AttemptDecision::Action::retry:
                (void)incoming->retry();  // a failed retry drops the attempt, which refuses it
                break;
            case AttemptDecision::Action::refuse:
                incoming->refuse();
                break;
            case AttemptDecision::Action::admit: {
                // The ticket goes with the task's completion, so it is returned only when the task
                // has ended, however it ends.
                auto ticket = std::make_shared<HostShared::TaskTicket>(shared->connection_task_started());
                asio::co_spawn(asio::make_strand(ex), handle_connection(std::move(*incoming), std::move(*d.slot), shared),
                               [ticket, report = base::report_task_faults()](std::exception_ptr e) { report(e); });
                break;
            }
        }
    }
    shared->accept_loop_ended();
    done->set(true);
}

asio::awaitable<void> shutdown_host(std::unique_ptr<HostHandle> handle) {
    if (!handle) co_return;
    stop_host(*handle);
    auto shared = handle->shared;
    auto& clock = shared->clock();
    const auto ex = co_await asio::this_coro::executor;
    const base::Instant connections_deadline = base::plus(clock.now(), 2s);
    {
        base::Race race(ex);
        auto ep = handle->endpoint;
        race.add(0, [ep]() -> asio::awaitable<void> { co_await ep->wait_idle(); });
        co_await race.wait(clock, connections_deadline);
    }
    {
        // The connection tasks end soon after their connections: they finish their sessions, report
        // the end and let go of what they hold.
        base::Race race(ex);
        race.add(0, [shared]() -> asio::awaitable<void> { co_await shared->connection_tasks_ended(); });
        co_await race.wait(clock, connections_deadline);
    }
    {
        base::Race race(ex);
        auto done = handle->accept_done_;
        race.add(0, [done]() -> asio::awaitable<void> { co_await done->wait_for([](bool v) { return v; }); });
        co_await race.wait(clock, base::plus(clock.now(), 1s));
    }
    if (auto done = handle->registration_done_) {
        base::Race race(ex);
        race.add(0, [done]() -> asio::awaitable<void> { co_await done->wait_for([](bool v) { return v; }); });
        co_await race.wait(clock, base::plus(clock.now(), 1s));
    }
    // The socket goes now, whoever still holds the endpoint (a task that outlived its wait, a
    // supervisor): a restart binds the same port next. Every connection is closed by now or had
    // its time to say so.
    handle->endpoint->abort();
    // With every connection gone, each connection task ends at its next wait; none may outlive
    // the host it serves (nor the executor its end is reported on).
    co_await shared->connection_tasks_ended();
    handle.reset();
}

}  // namespace ryn::host
