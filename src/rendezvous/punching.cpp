/*
 * Runs two kinds of repeated UDP sending in the background: punch datagrams towards a peer and
 * token datagrams towards a relay. Both go through start, which spawns the loop and returns a
 * handle sharing its State with the coroutine. Closing the stop channel wakes the pause between
 * sends and ends the loop, while the finished flag reports the end back to the handle. Send errors
 * never stop a loop; the first one is logged.
 */
#include "rendezvous/punching.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "base/host_port.hpp"
#include "base/log.hpp"
#include "base/task_fault.hpp"

namespace ryn::rendezvous {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using asio::use_awaitable;

// No value is ever sent through the channel; closing it is the signal, and it stays closed, so an
// abort between two pauses is noticed at the next one. The concurrent channel and the atomic flag
// allow the handle to be used from another thread.
struct BackgroundTask::State {
    using Stop = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    explicit State(const asio::any_io_executor& ex) : stop(ex, 1) {}
    Stop stop;
    std::atomic<bool> finished{false};
};

void BackgroundTask::abort() {
    if (state_) state_->stop.close();
}

bool BackgroundTask::finished() const { return !state_ || state_->finished.load(); }

std::array<std::uint8_t, 20> relay_datagram(const RelayToken& token) {
    // The four tag bytes and the 16 token bytes fill the 20 exactly.
    std::array<std::uint8_t, 20> d{'R', 'Y', 'N', 'R'};
    std::copy(token.begin(), token.end(), d.begin() + 4);
    return d;
}

namespace {

struct SendErrors {
    std::uint32_t count = 0;
    void failed(std::string_view what, const SocketAddress& to, const std::error_code& ec) {
        // Stops at the maximum instead of wrapping to 0, which would make a later failure count as
        // the first and be logged again.
        if (count < UINT32_MAX) ++count;
        if (count == 1) {
            base::log_network_line(fmt::format("{} paketi gönderilemedi ({}): {}; bu denemenin sonraki hataları yazılmayacak", what,
                               base::host_port_text(to), ec.message()));
        }
    }
};

// Sleeps until `until`; false when the task was aborted first.
asio::awaitable<bool> pause(Clock& clock, Instant until, BackgroundTask::State& state) {
    using namespace asio::experimental::awaitable_operators;
    auto sleep = clock.sleep_until(until);
    // as_tuple turns the closed channel's error into an ordinary result. As an exception it would
    // count as a failed branch, and the || would go on waiting for the sleep.
    auto stop = state.stop.async_receive(as_tuple(use_awaitable));
    auto r = co_await (std::move(sleep) || std::move(stop));
    co_return r.index() == 0;
}

template <class Body>
BackgroundTask start(const asio::any_io_executor& executor, Body body) {
    auto state = std::make_shared<BackgroundTask::State>(executor);
    auto task = [state, body = std::move(body)]() mutable -> asio::awaitable<void> {
        co_await body(*state);
        state->finished = true;
    };
    // The handler also runs when the body throws, so finished becomes true on that path as well.
    // Its copy of state keeps the flag valid even if the handle is gone.
    asio::co_spawn(executor, std::move(task), [state, report = base::report_task_faults()](std::exception_ptr e) {
        state->finished = true;
        report(e);
    });
    return BackgroundTask(state);
}

}  // namespace

BackgroundTask punch_holes(const asio::any_io_executor& executor, net::quic::EndpointPtr socket, SocketAddress target,
                           std::shared_ptr<Clock> clock) {
    return start(executor, [socket, target, clock](BackgroundTask::State& state) -> asio::awaitable<void> {
        const auto deadline = clock->now() + 3s;
        SendErrors errors;
        for (;;) {
            if (auto ec = co_await socket->send_datagram(target, kPunchDatagram)) errors.failed("delik açma", target, ec);
            // Ends without a last idle pause when the next send would miss the deadline. If
            // sending takes no time, datagrams leave at 0, 200, ... 3000 ms, 16 in all. An abort
            // is noticed only in the pause, so at least one is sent.
            if (clock->now() + 200ms > deadline) co_return;
            if (!co_await pause(*clock, clock->now() + 200ms, state)) co_return;
        }
    });
}

BackgroundTask prime_relay_path(const asio::any_io_executor& executor, net::quic::EndpointPtr socket, SocketAddress relay,
                                RelayToken token, Duration duration, std::shared_ptr<ArrivalCounter> arrivals,
                                std::shared_ptr<Clock> clock) {
    // Captures by value, so the socket, counter and clock live as long as the task.
    return start(executor, [=](BackgroundTask::State& state) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        const auto datagram = relay_datagram(token);
        const auto deadline = clock->now() + duration;
        // The value current at the start counts as seen: only a later change ends the priming.
        const std::uint64_t seen = arrivals ? arrivals->get_versioned().second : 0;
        SendErrors errors;
        for (;;) {
            if (auto ec = co_await socket->send_datagram(relay, datagram)) errors.failed("aktarıcıya bağlanma", relay, ec);
            const auto wake = clock->now() + 400ms;
            if (arrivals) {
                auto sleep = pause(*clock, wake, state);
                auto arrival = arrivals->changed_since(seen);
                auto r = co_await (std::move(sleep) || std::move(arrival));
                if (r.index() == 1) co_return;          // a relayed connection arrived, or the host is gone
                if (!std::get<0>(r)) co_return;         // aborted
            } else if (!co_await pause(*clock, wake, state)) {
                co_return;
            }
            // Checked after the pause, so the task can outlast duration by up to one interval:
            // with 1 s it sends at 0, 400 and 800 ms and ends at 1200 ms. Even a zero duration
            // sends one datagram.
            if (clock->now() >= deadline) co_return;
        }
    });
}

}  // namespace ryn::rendezvous
