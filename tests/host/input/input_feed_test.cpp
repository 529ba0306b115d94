/*
 * Runs the feed that moves input batches from a session's sink to the worker's command queue, on
 * its own I/O thread, while the test thread fills one end and empties the other. The feed ends
 * when either end is closed, which the flag returned by spawn shows.
 */
#include "host/input/input_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/io_thread.hpp"

namespace ryn::host::input {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;
using ryn::testing::IoThread;

TEST(InputFeed, BatchesPassInOrderAndTheFeedEndsWithTheWorker) {
    IoThread io;
    auto sink = std::make_shared<host::session::InputSink>(io.executor(), 64);
    auto commands = std::make_shared<InputCommandQueue>(64);
    auto done = io.spawn(feed_input_batches(sink, commands));
    for (int i = 0; i < 3; ++i) {
        // The wheel's dx carries the batch number, so the reading side can check the order.
        ASSERT_TRUE(sink->try_send(asio::error_code{}, std::vector<wire::InputEvent>{wire::Wheel{i, 0}}));
    }
    for (int i = 0; i < 3; ++i) {
        auto cmd = commands->pop();
        ASSERT_TRUE(cmd);
        const auto& batch = std::get<std::vector<wire::InputEvent>>(cmd->what);
        EXPECT_EQ(std::get<wire::Wheel>(batch[0]).dx, i);
    }
    // The worker is gone: the next batch is dropped and the feed ends.
    commands->close();
    ASSERT_TRUE(sink->try_send(asio::error_code{}, std::vector<wire::InputEvent>{wire::Wheel{9, 0}}));
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
}

TEST(InputFeed, AFullQueueMakesTheFeedWaitNotDrop) {
    IoThread io;
    auto sink = std::make_shared<host::session::InputSink>(io.executor(), 64);
    // One slot for twenty batches: the feed has to wait for a pop before it can pass on the next
    // one. A dropped batch would show as a wrong dx below.
    auto commands = std::make_shared<InputCommandQueue>(1);
    auto done = io.spawn(feed_input_batches(sink, commands));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(sink->try_send(asio::error_code{}, std::vector<wire::InputEvent>{wire::Wheel{i, 0}}));
    }
    for (int i = 0; i < 20; ++i) {
        auto cmd = commands->pop();
        ASSERT_TRUE(cmd);
        EXPECT_EQ(std::get<wire::Wheel>(std::get<std::vector<wire::InputEvent>>(cmd->what)[0]).dx, i);
    }
    // The engine's side closes: the feed ends.
    sink->close();
    // The flag is set on the I/O thread, so it is polled for up to five seconds.
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
}

}  // namespace
}  // namespace ryn::host::input
