#include "app/hosting/watch_tasks.hpp"

#include "app/hosting/sharing_control.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "testing/io_thread.hpp"

namespace ryn::app::hosting {
namespace {

using namespace std::chrono_literals;
using ryn::test::eventually;
using ryn::test::IoThread;

TEST(WatchTasks, InputBatchesPassInOrderAndEndWithTheWorker) {
    IoThread io;
    auto sink = std::make_shared<host::InputSink>(io.executor(), 64);
    auto commands = std::make_shared<InputCommandQueue>(64);
    auto done = io.spawn(forward_input_batches(sink, commands));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sink->try_send(asio::error_code{}, std::vector<protocol::InputEvent>{protocol::Wheel{i, 0}}));
    }
    for (int i = 0; i < 3; ++i) {
        auto cmd = commands->pop();
        ASSERT_TRUE(cmd);
        const auto& batch = std::get<std::vector<protocol::InputEvent>>(cmd->what);
        EXPECT_EQ(std::get<protocol::Wheel>(batch[0]).dx, i);
    }
    // The worker is gone: the next batch is dropped and the task ends.
    commands->close();
    ASSERT_TRUE(sink->try_send(asio::error_code{}, std::vector<protocol::InputEvent>{protocol::Wheel{9, 0}}));
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
}

TEST(WatchTasks, HostEventsPassInOrderAndTheTaskEndsWithTheEngine) {
    IoThread io;
    auto engine = host::HostEventChannel::create(io.executor(), 256);
    auto events = std::make_shared<HostingEventQueue>(256);
    auto done = io.spawn(forward_host_events(engine, events));
    for (std::uint64_t i = 1; i <= 2; ++i) {
        ASSERT_TRUE(engine->try_send(host::HostEvent{host::event::ConsentClosed{i, host::ConsentOutcome::denied}, 0}));
    }
    ASSERT_TRUE(eventually([&] { return events->size() == 2; }, 5s));
    engine->close();
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
    for (std::uint64_t i = 1; i <= 2; ++i) {
        auto e = events->pop();
        const auto& closed = std::get<host::event::ConsentClosed>(std::get<host::HostEvent>(e->what).what);
        EXPECT_EQ(closed.request_id, i);
    }
}

TEST(WatchTasks, CaptureStateIsSentAtOnceAndOnlyTheNewestWhileTheTargetIsFull) {
    IoThread io;
    auto state = std::make_shared<WatchCell<capture::CaptureState>>(capture::CaptureState::of(capture::CaptureState::Kind::Capturing));
    auto events = std::make_shared<HostingEventQueue>(1);
    auto task = WatcherTask::start(
        io.executor(), forward_capture_status(WatchReceiver<capture::CaptureState>(state), events, 5ms));

    // The state current at the start comes without a change.
    ASSERT_TRUE(eventually([&] { return events->size() == 1; }, 5s));
    // Three changes while the queue is full: once there is room, only the newest arrives.
    state->set(capture::CaptureState::of(capture::CaptureState::Kind::NoSignal));
    std::this_thread::sleep_for(30ms);
    state->set(capture::CaptureState::of(capture::CaptureState::Kind::Capturing));
    std::this_thread::sleep_for(30ms);
    state->set(capture::CaptureState::failed({"yok", capture::CaptureFailureKind::MonitorLost}));
    std::this_thread::sleep_for(30ms);
    auto first = events->pop();
    EXPECT_EQ(std::get<capture::CaptureState>(first->what).kind, capture::CaptureState::Kind::Capturing);
    // The change seen while waiting for room went out first, then the newest.
    std::vector<capture::CaptureState::Kind> seen;
    ASSERT_TRUE(eventually([&] {
        while (auto e = events->try_pop()) seen.push_back(std::get<capture::CaptureState>(e->what).kind);
        return !seen.empty() && seen.back() == capture::CaptureState::Kind::Failed;
    }, 5s));
    EXPECT_LE(seen.size(), 2u);
    task->abort();
}

TEST(WatchTasks, RegistrationStateIsSentAtOnceAndEndsWithItsWriter) {
    IoThread io;
    auto watch = rendezvous::RegistrationWatch::create({});
    auto events = std::make_shared<HostingEventQueue>(8);
    auto done = io.spawn(forward_registration_status(watch, events));
    ASSERT_TRUE(eventually([&] { return events->size() == 1; }, 5s));
    rendezvous::RegistrationState registered;
    registered.kind = rendezvous::RegistrationState::Kind::Registered;
    watch->set(registered);
    ASSERT_TRUE(eventually([&] { return events->size() == 2; }, 5s));
    watch->close();
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
    (void)events->pop();
    EXPECT_EQ(std::get<rendezvous::RegistrationState>(events->pop()->what).kind, rendezvous::RegistrationState::Kind::Registered);
}

}  // namespace
}  // namespace ryn::app::hosting
