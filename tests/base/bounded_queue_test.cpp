#include "base/bounded_queue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/io_thread.hpp"
#include "testing/run_coro.hpp"

namespace ryn::base {
namespace {

using namespace std::chrono_literals;

// Offers 2 and keeps the answer (a named coroutine: g++ 12 destroys the parameters of a lambda
// coroutine twice).
asio::awaitable<void> offering(std::shared_ptr<BoundedQueue<int>> queue, std::shared_ptr<std::optional<bool>> out) {
    *out = co_await offer(*queue, 2, 1ms);
}

TEST(BoundedQueue, FirstInFirstOutUpToItsCapacityThenNothingOnceClosedAndEmpty) {
    BoundedQueue<int> queue(2);
    EXPECT_EQ(queue.try_push(1), BoundedQueue<int>::Offer::Taken);
    EXPECT_EQ(queue.try_push(2), BoundedQueue<int>::Offer::Taken);
    EXPECT_EQ(queue.try_push(3), BoundedQueue<int>::Offer::Full);
    EXPECT_EQ(queue.push_for(3, 10ms), BoundedQueue<int>::Offer::Full);
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.push_for(3, 10ms), BoundedQueue<int>::Offer::Taken);
    queue.close();
    // What was queued before the close is still handed out, in order; nothing is taken after it.
    EXPECT_EQ(queue.try_push(4), BoundedQueue<int>::Offer::Closed);
    EXPECT_EQ(queue.push_for(4, 10ms), BoundedQueue<int>::Offer::Closed);
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.try_pop(), 3);
    EXPECT_EQ(queue.pop(), std::nullopt);
    EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, ABlockedPopWakesForAnItemOrTheClose) {
    BoundedQueue<int> queue(1);
    std::optional<int> first, second;
    std::thread consumer([&] {
        first = queue.pop();
        second = queue.pop();
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(queue.try_push(5), BoundedQueue<int>::Offer::Taken);
    ASSERT_TRUE(testing::eventually([&] { return queue.size() == 0; }, 5s));
    queue.close();
    consumer.join();
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, std::nullopt);
}

// A pop with a time limit: nothing at once when the limit is not positive and nothing waits; an
// item that comes while it waits ends the wait (the limit is far beyond the test's own bound); the
// close tells a queue that is over from a wait that ran out.
TEST(BoundedQueue, APopWithALimitTakesWhatIsThereOrWhatComesAndTellsTheCloseApart) {
    BoundedQueue<int> queue(2);
    EXPECT_EQ(queue.pop_for(0s), std::nullopt);
    EXPECT_EQ(queue.pop_for(-5s), std::nullopt);
    EXPECT_FALSE(queue.closed());
    EXPECT_EQ(queue.try_push(7), BoundedQueue<int>::Offer::Taken);
    EXPECT_EQ(queue.pop_for(0s), 7);
    std::optional<int> got;
    std::thread consumer([&] { got = queue.pop_for(1h); });
    EXPECT_EQ(queue.try_push(8), BoundedQueue<int>::Offer::Taken);
    consumer.join();
    EXPECT_EQ(got, 8);
    std::thread waiting([&] { got = queue.pop_for(1h); });
    queue.close();
    waiting.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(queue.closed());
}

TEST(Offer, WaitsForRoomWithoutBlockingTheRuntimeAndFailsOnceTheQueueIsClosed) {
    testing::IoThread io;
    auto queue = std::make_shared<BoundedQueue<int>>(1);
    ASSERT_EQ(queue->try_push(1), BoundedQueue<int>::Offer::Taken);
    auto taken = std::make_shared<std::optional<bool>>();
    auto done = io.spawn(offering(queue, taken));
    // The runtime's one thread stays free while the offer waits: another task runs meanwhile.
    auto other = io.spawn([]() -> asio::awaitable<void> { co_return; }());
    ASSERT_TRUE(testing::eventually([&] { return other->load(); }, 5s));
    EXPECT_FALSE(done->load());
    EXPECT_EQ(queue->pop(), 1);
    ASSERT_TRUE(testing::eventually([&] { return done->load(); }, 5s));
    EXPECT_EQ(*taken, true);
    EXPECT_EQ(queue->pop(), 2);

    // Full, then closed while the offer waits: the offer answers false and the item stays out.
    ASSERT_EQ(queue->try_push(3), BoundedQueue<int>::Offer::Taken);
    auto refused = std::make_shared<std::optional<bool>>();
    auto waiting = io.spawn(offering(queue, refused));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiting->load());
    queue->close();
    ASSERT_TRUE(testing::eventually([&] { return waiting->load(); }, 5s));
    EXPECT_EQ(*refused, false);
    EXPECT_EQ(queue->pop(), 3);
    EXPECT_EQ(queue->pop(), std::nullopt);
}

}  // namespace
}  // namespace ryn::base
