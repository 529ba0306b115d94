/*
 * Exercises the tasks that carry host events, capture state, registration state and file activity
 * from their sources into the one hosting event queue. Each test starts a forwarder on its own I/O
 * thread, feeds the source and takes from the queue on the test thread. Small queue sizes force
 * the full-queue paths: states collapse to the newest, while file events wait or are counted
 * together. Closing the source is what ends a spawned forwarder, seen through its done flag.
 */
#include "app/hosting/watch_tasks.hpp"

#include "base/abortable_task.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <tuple>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/io_thread.hpp"

namespace ryn::app::hosting {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;
using ryn::testing::IoThread;

TEST(WatchTasks, HostEventsPassInOrderAndTheTaskEndsWithTheEngine) {
    IoThread io;
    auto engine = host::HostEventChannel::create(io.executor(), 256);
    auto events = std::make_shared<HostingEventQueue>(256);
    auto done = io.spawn(forward_host_events(engine, events));
    for (std::uint64_t i = 1; i <= 2; ++i) {
        ASSERT_TRUE(engine->try_send(host::HostEvent{host::event::ConsentClosed{i, host::ConsentOutcome::denied}, 0}));
    }
    // Both events must have crossed before the close below, so that the order check does not
    // depend on what a closed channel still delivers.
    ASSERT_TRUE(eventually([&] { return events->size() == 2; }, 5s));
    engine->close();
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
    for (std::uint64_t i = 1; i <= 2; ++i) {
        auto e = events->pop();
        // Two variants deep: the queue item holds a HostEvent among other kinds, and that holds
        // the event itself.
        const auto& closed = std::get<host::event::ConsentClosed>(std::get<host::HostEvent>(e->what).what);
        EXPECT_EQ(closed.request_id, i);
    }
}

TEST(WatchTasks, CaptureStateIsSentAtOnceAndOnlyTheNewestWhileTheTargetIsFull) {
    IoThread io;
    auto state = std::make_shared<base::WatchCell<media::source::CaptureState>>(media::source::CaptureState::of(media::source::CaptureState::Kind::Capturing));
    // Room for a single item, so the starting state alone fills the queue and every later change
    // meets a full one.
    auto events = std::make_shared<HostingEventQueue>(1);
    auto task = base::AbortableTask::start(
        io.executor(), forward_capture_status(base::WatchReceiver<media::source::CaptureState>(state), events, 5ms));

    // The state current at the start comes without a change.
    ASSERT_TRUE(eventually([&] { return events->size() == 1; }, 5s));
    // Three changes while the queue is full: once there is room, only the newest arrives.
    state->set(media::source::CaptureState::of(media::source::CaptureState::Kind::NoSignal));
    // The pauses give the forwarder time to notice one change before the next replaces it in the
    // cell.
    std::this_thread::sleep_for(30ms);
    state->set(media::source::CaptureState::of(media::source::CaptureState::Kind::Capturing));
    std::this_thread::sleep_for(30ms);
    state->set(media::source::CaptureState::failed({"yok", media::source::CaptureFailureKind::MonitorLost}));
    std::this_thread::sleep_for(30ms);
    auto first = events->pop();
    EXPECT_EQ(std::get<media::source::CaptureState>(first->what).kind, media::source::CaptureState::Kind::Capturing);
    // The change seen while waiting for room went out first, then the newest.
    std::vector<media::source::CaptureState::Kind> seen;
    // The predicate drains the queue on every poll and seen lives outside it, so states taken by
    // an earlier poll still count.
    ASSERT_TRUE(eventually([&] {
        while (auto e = events->try_pop()) seen.push_back(std::get<media::source::CaptureState>(e->what).kind);
        return !seen.empty() && seen.back() == media::source::CaptureState::Kind::Failed;
    }, 5s));
    // Sending every change would give three: NoSignal, Capturing, Failed. The Capturing in between
    // has to be gone.
    EXPECT_LE(seen.size(), 2u);
    // Nothing here closes the state cell, so the test stops the forwarder itself.
    task->abort();
}

TEST(WatchTasks, RegistrationStateIsSentAtOnceAndEndsWithItsWriter) {
    IoThread io;
    auto watch = rendezvous::RegistrationWatch::create({});
    auto events = std::make_shared<HostingEventQueue>(8);
    auto done = io.spawn(forward_registration_status(watch, events));
    // Wait for the initial state before changing it; a change made earlier could replace it, and
    // only one event would arrive.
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

TEST(WatchTasks, FileEventsWaitForRoomAndArriveInOrder) {
    IoThread io;
    auto source = std::make_shared<FileEventChannel>(io.executor(), 256);
    // The source has room for all 200 activities and the target for 2, so the waiting happens in
    // the forwarder and the sink accepts each one.
    auto events = std::make_shared<HostingEventQueue>(2);
    auto done = io.spawn(forward_file_events(source, events));
    auto sink = file_event_sink(source);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sink(files::host::FileActivity{files::host::FileActivityKind::Received, std::to_string(i), std::nullopt, {}, 1, true}));
    }
    // The target held two at a time; nothing was dropped while it was full.
    for (int i = 0; i < 200; ++i) {
        auto e = events->pop();
        ASSERT_TRUE(e);
        const auto& h = std::get<host::HostEvent>(e->what);
        EXPECT_EQ(std::get<host::event::FileActivity>(h.what).activity.name, std::to_string(i));
        // A count above 0 would mean that events were lost ahead of this one.
        EXPECT_EQ(h.dropped_before, 0u);
    }
    // The file service's side goes once the channel does.
    source->close();
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
    // With the channel closed the sink answers false instead of taking the activity.
    EXPECT_FALSE(sink(files::host::FileActivity{}));
}

// A flood far larger than the channel, offered while nobody takes from it: what finds no room is
// counted by peer, kind and outcome and follows once the channel is empty, so every operation is
// counted, in the order of the ones that got through.
TEST(WatchTasks, FileEventsThatFindNoRoomAreCountedWhole) {
    IoThread io;
    auto source = std::make_shared<FileEventChannel>(io.executor(), 16);
    auto sink = file_event_sink(source);
    using K = files::host::FileActivityKind;
    const asio::ip::udp::endpoint one(asio::ip::make_address("192.168.1.30"), 40000), other(asio::ip::make_address("192.168.1.31"), 40000);
    struct Case {
        asio::ip::udp::endpoint peer;
        K kind;
        bool ok;
        int times;
    };
    // The later cases each differ from the first in one part of the key: outcome, then peer, then
    // kind. Merging that ignored any of them would spoil two totals.
    const std::vector<Case> cases = {{one, K::Sent, false, 100000}, {one, K::Sent, true, 700}, {other, K::Sent, false, 300}, {one, K::Received, false, 50}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.times; ++i) ASSERT_TRUE(sink(files::host::FileActivity{c.kind, std::to_string(i), std::nullopt, c.peer, 1, c.ok}));
    }
    auto events = std::make_shared<HostingEventQueue>(100000);
    // The forwarder starts only after the whole flood, so the channel keeps the first 16
    // activities as they are and the remaining 99,984 of the first case have to be counted.
    auto done = io.spawn(forward_file_events(source, events));
    std::map<std::tuple<asio::ip::udp::endpoint, K, bool>, std::uint64_t> counted, bytes;
    std::uint64_t total = 0;
    const std::uint64_t offered = 100000 + 700 + 300 + 50;
    std::vector<std::string> first_names;
    // The loop adds up counts, not events, since one event can stand for many operations. The time
    // limit on each pop turns a missing count into a failure rather than a hang.
    while (total < offered) {
        auto e = events->pop_for(std::chrono::seconds(10));
        ASSERT_TRUE(e) << "counted " << total << " of " << offered;
        const auto& f = std::get<host::event::FileActivity>(std::get<host::HostEvent>(e->what).what);
        counted[{f.activity.peer, f.activity.kind, f.activity.ok}] += f.count;
        bytes[{f.activity.peer, f.activity.kind, f.activity.ok}] += f.activity.bytes;
        total += f.count;
        if (first_names.size() < 16) first_names.push_back(f.activity.name);
    }
    for (const auto& c : cases) {
        // The inner parentheses keep the macro from splitting its argument at the commas of the
        // key. A key that never arrived reads as 0 and fails.
        EXPECT_EQ((counted[{c.peer, c.kind, c.ok}]), static_cast<std::uint64_t>(c.times));
        EXPECT_EQ((bytes[{c.peer, c.kind, c.ok}]), static_cast<std::uint64_t>(c.times)) << "a byte each";
    }
    // Names 0 to 15 are the 16 that found room, and they come before any merged count.
    EXPECT_EQ(first_names.front(), "0");
    EXPECT_EQ(first_names.back(), "15");
    source->close();
    EXPECT_TRUE(eventually([&] { return done->load(); }, 5s));
    // The totals were already complete, so anything left over would be counted twice.
    EXPECT_FALSE(events->try_pop());
}

}  // namespace
}  // namespace ryn::app::hosting
