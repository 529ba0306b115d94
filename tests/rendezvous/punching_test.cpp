/*
 * Runs the punching and priming tasks against a plain loopback UDP socket and counts the datagrams
 * that come in. The tasks run on an IoThread's executor, while the test's own thread moves a
 * virtual clock from one pending sleep to the next and empties the socket in between. Time inside
 * a task is therefore exact, but the handover between the threads is not, so the helpers add short
 * real pauses. An endpoint must be bound and the clock made before a task starts, and the receiver
 * must already have its port, since that is the task's target.
 */
#include "rendezvous/punching.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <mutex>

#include "testing/eventually.hpp"
#include "testing/virtual_clock.hpp"
#include "base/log.hpp"
#include "testing/io_thread.hpp"

namespace ryn::rendezvous {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;

// Counts what reaches a plain UDP socket.
struct Receiver {
    // Port 0 lets the system pick a free port; the tests read it back with local_endpoint() and
    // pass it on as the target.
    explicit Receiver(asio::io_context& io) : socket(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        // drain() relies on this: a blocking socket would hang in receive_from as soon as the
        // queue was empty.
        socket.non_blocking(true);
    }
    // Takes what is queued now and never waits. The first error ends the loop, and an empty queue
    // is reported as one (would block), so the result is empty when nothing has arrived.
    std::vector<std::vector<std::uint8_t>> drain() {
        std::vector<std::vector<std::uint8_t>> out;
        std::vector<std::uint8_t> buf(2048);
        for (;;) {
            asio::error_code ec;
            asio::ip::udp::endpoint from;
            const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) break;
            // Copies just the n bytes received, because buf keeps its 2048 bytes and is reused for
            // the next datagram.
            out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
        }
        return out;
    }
    asio::ip::udp::socket socket;
};

// Moves virtual time from one pending sleep to the next until the task ends.
std::size_t run_to_end(ryn::testing::VirtualTaskClock& clock, const BackgroundTask& task, Receiver& rx,
                       std::vector<std::vector<std::uint8_t>>& got) {
    std::size_t steps = 0;
    while (!task.finished()) {
        // False means no sleep is pending at this moment, which also happens while the task is
        // busy on the other thread. That is no reason to stop: a real millisecond passes and
        // finished() is asked again.
        if (!clock.advance_to_next()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ++steps;
        // Real time for the woken task to send and reach its next sleep, before the datagrams are
        // collected and the clock moves again.
        std::this_thread::sleep_for(2ms);
        for (auto& d : rx.drain()) got.push_back(std::move(d));
    }
    // The task can finish before its last datagram has been read, so one more drain follows a
    // longer pause.
    std::this_thread::sleep_for(20ms);
    for (auto& d : rx.drain()) got.push_back(std::move(d));
    return steps;
}

// On a virtual clock no scheduling delay creeps in: sends at 0, 0.2, ..., 3.0 s (a real clock's
// small delays leave out the one at 3.0 s).
TEST(RendezvousPunching, PunchesEvery200MillisecondsForThreeSeconds) {
    ryn::testing::IoThread io;
    asio::io_context rx_io;
    Receiver rx(rx_io);
    auto ep = net::quic::Endpoint::bind(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(ep.has_value());
    auto clock = std::make_shared<ryn::testing::VirtualTaskClock>();
    const auto start = clock->now();
    auto task = punch_holes(io.executor(), *ep, rx.socket.local_endpoint(), clock);
    std::vector<std::vector<std::uint8_t>> got;
    run_to_end(*clock, task, rx, got);
    // 3.0 s hold 15 gaps of 0.2 s, and the send at 0 makes 16.
    ASSERT_EQ(got.size(), 16u);
    for (const auto& d : got) EXPECT_EQ(d, std::vector<std::uint8_t>(kPunchDatagram.begin(), kPunchDatagram.end()));
    // Virtual time moves only by the task's own sleeps, so this is their sum: 15 × 200 ms. A
    // further sleep after the last send would show here as more than 3000 ms.
    EXPECT_EQ(clock->now() - start, 3000ms);
}

TEST(RendezvousPunching, RelayPrimingUntilItsDeadlineOrAnArrival) {
    RelayToken token{};  // zeros too make a 20-byte datagram
    struct Case {
        const char* what;
        bool with_counter;
        bool bump_after_start;
        std::size_t expected;
    };
    // With sends 0.4 s apart, 0, 0.4 and 0.8 s fall within the 1 s deadline and 1.2 s does not,
    // hence 3. An arrival after the send at 0.4 s leaves 2.
    const Case cases[] = {
        {"no arrival signal, 1 s", false, false, 3},
        {"counter already set at the start", true, false, 3},
        {"an arrival after the second send", true, true, 2},
    };
    for (const auto& c : cases) {
        ryn::testing::IoThread io;
        asio::io_context rx_io;
        Receiver rx(rx_io);
        auto ep = net::quic::Endpoint::bind(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        ASSERT_TRUE(ep.has_value());
        auto clock = std::make_shared<ryn::testing::VirtualTaskClock>();
        // Stays null in the first case, so there the deadline alone ends the task.
        std::shared_ptr<ArrivalCounter> arrivals;
        if (c.with_counter) {
            arrivals = ArrivalCounter::create(0);
            arrivals->set(5);  // a value from before the grant counts as seen
        }
        auto task = prime_relay_path(io.executor(), *ep, rx.socket.local_endpoint(), token, 1s, arrivals, clock);
        std::vector<std::vector<std::uint8_t>> got;
        if (c.bump_after_start) {
            // Two sends (0 s and 0.4 s), then a relayed connection arrives.
            ASSERT_TRUE(eventually([&] { return clock->advance_to_next(); }));
            // Both datagrams must be in before the counter changes; otherwise the arrival could
            // overtake the second send and the count would depend on thread timing.
            ASSERT_TRUE(eventually([&] {
                for (auto& d : rx.drain()) got.push_back(std::move(d));
                return got.size() == 2;
            }));
            arrivals->set(6);
        }
        run_to_end(*clock, task, rx, got);
        EXPECT_EQ(got.size(), c.expected) << c.what;
        for (const auto& d : got) {
            // An ASSERT, because the next check reads four bytes from the front and needs them to
            // be there.
            ASSERT_EQ(d.size(), 20u);
            EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "RYNR");
        }
    }
}

TEST(RendezvousPunching, ASendThatAlwaysFailsIsLoggedOnce) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink is called from wherever the line is logged, which can be the io thread, so lines is
    // touched only under the mutex.
    base::install_log_sinks({.network = [&](std::string_view l) {
        std::lock_guard lock(mutex);
        lines.emplace_back(l);
    }});
    ryn::testing::IoThread io;
    asio::io_context rx_io;
    Receiver rx(rx_io);
    auto ep = net::quic::Endpoint::bind(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(ep.has_value());
    auto clock = std::make_shared<ryn::testing::VirtualTaskClock>();
    // An IPv6 target through an IPv4 socket fails every time.
    auto task = punch_holes(io.executor(), *ep, {asio::ip::make_address("::1"), 9}, clock);
    std::vector<std::vector<std::uint8_t>> got;
    run_to_end(*clock, task, rx, got);
    // The installed sink holds references to mutex and lines, so it is taken out before these
    // locals end.
    base::install_log_sinks({});
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix. What follows it is the error's own text, which
    // differs between systems.
    EXPECT_EQ(lines[0].rfind("delik açma paketi gönderilemedi ([::1]:9): ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace ryn::rendezvous
