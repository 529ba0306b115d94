/*
 * Fills a two-place event channel, loses sends both at once and after a wait, and checks that the
 * next event to get in carries the number lost before it. The coroutine's waiting sends run on a
 * virtual clock, which the test drives together with the io_context.
 */
#include "host/host_event.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/virtual_clock.hpp"

using namespace std::chrono_literals;
using namespace ryn::host;

namespace {

// Starts with a drop count of 0, so any other value read later was written by the channel.
HostEvent closed_event(std::uint64_t id) { return HostEvent{event::ConsentClosed{id, ConsentOutcome::denied}, 0}; }

TEST(HostEventChannel, DropsAreCountedAndReportedWithTheNextEventThatGetsThrough) {
    asio::io_context io;
    auto ch = HostEventChannel::create(io.get_executor(), 2);
    EXPECT_TRUE(ch->try_send(closed_event(1)));
    EXPECT_TRUE(ch->try_send(closed_event(2)));
    EXPECT_FALSE(ch->try_send(closed_event(3)));
    EXPECT_FALSE(ch->try_send(closed_event(4)));
    EXPECT_EQ(ch->dropped_pending(), 2u);

    std::vector<HostEvent> got;
    // Takes at most one event and never waits; on an empty channel `got` stays as it is.
    auto take = [&] {
        ch->channel().try_receive([&](asio::error_code, HostEvent e) { got.push_back(std::move(e)); });
    };
    take();
    // A waiting send that times out is counted too.
    ryn::testing::VirtualTaskClock clock;
    // Starts true, so a send still waiting when the clock stops fails the check below.
    bool sent = true;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        sent = co_await ch->send(closed_event(5), clock);  // room for one: gets through
        sent = sent && co_await ch->send(closed_event(6), clock);  // full: gives up after 2 s
    }, asio::detached);
    clock.run_for(io, 3s);
    EXPECT_FALSE(sent);
    // One, not three: event 5 took the two earlier losses with it when it got in.
    EXPECT_EQ(ch->dropped_pending(), 1u);
    take();
    take();
    EXPECT_TRUE(ch->try_send(closed_event(7)));
    take();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].dropped_before, 0u);
    EXPECT_EQ(std::get<event::ConsentClosed>(got[2].what).request_id, 5u);
    EXPECT_EQ(got[2].dropped_before, 2u);  // events 3 and 4
    EXPECT_EQ(std::get<event::ConsentClosed>(got[3].what).request_id, 7u);
    EXPECT_EQ(got[3].dropped_before, 1u);  // event 6
    EXPECT_EQ(ch->dropped_pending(), 0u);
}

}  // namespace
