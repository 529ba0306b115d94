/*
 * Checks the path of remote input from a raw batch to the sink. The filter clamps or removes bad
 * values, the stateful filter adds a budget per second and tracks what the viewer holds down, and
 * the sink passes batches on through a bounded queue. Times are passed in or come from a virtual
 * clock, so the limits are hit exactly.
 */
#include "host/session/input_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/virtual_clock.hpp"
#include "base/gcc_false_alarm.hpp"

using namespace std::chrono_literals;
using namespace ryn::base;
using namespace ryn::host::session;
using namespace ryn::wire;

namespace {

std::vector<InputEvent> moves(std::size_t n) { return std::vector<InputEvent>(n, MouseMove{0.5, 0.5}); }

TEST(InputFilter, ClampsAndDropsValuesOutOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Finite coordinates are clamped to 0..1 and wheel steps to 12000 either way, while NaN and
    // infinity remove the event. Button 4 is the highest accepted. Key names that are empty,
    // longer than 32 bytes, or contain an underscore or non-ASCII bytes are removed.
    std::vector<InputEvent> batch = {
        MouseMove{1.5, -0.2}, MouseMove{nan, 0.1}, MouseMove{0.1, inf}, MouseMove{-inf, 0},
        MouseButton{5, true}, MouseButton{4, true}, Wheel{20000, -30000}, Key{"KeyA", true},
        Key{"F12", false},    Key{"", true},        Key{std::string(33, 'A'), true},
        Key{"Shift_Left", true}, Key{"Key\xC3\x87", true}, Key{std::string(32, 'z'), true},
    };
    filter_input_batch(batch);
    const std::vector<InputEvent> want = {
        MouseMove{1.0, 0.0}, MouseButton{4, true}, Wheel{12000, -12000}, Key{"KeyA", true}, Key{"F12", false},
        Key{std::string(32, 'z'), true},
    };
    EXPECT_EQ(batch, want);
}

TEST(InputFilter, LooksAtTheFirst256EventsOnly) {
    auto batch = moves(300);
    filter_input_batch(batch);
    EXPECT_EQ(batch.size(), 256u);
}

TEST(InputFilter, BudgetOf4000PerSecondLetsHeldReleasesThrough) {
    Instant t0{};
    RemoteInputFilter f(t0);
    // The viewer holds button 0 and ShiftLeft.
    auto first = f.admit({MouseButton{0, true}, Key{"ShiftLeft", true}}, t0);
    EXPECT_EQ(first.size(), 2u);
    // The two presses above already count, so 2 + 15 * 256 = 3842, which leaves 158 of the 4000.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(f.admit(moves(256), t0).size(), 256u);  // 3842 in all
    auto last = f.admit(moves(158), t0);
    EXPECT_EQ(last.size(), 158u);  // exactly 4000
    // The budget is spent, so the move, the wheel and the new press are lost. KeyQ and button 2
    // were never pressed, and the second ShiftLeft release finds the key already released.
    auto over = f.admit({MouseMove{0.1, 0.1}, MouseButton{0, false}, Key{"ShiftLeft", false}, Key{"KeyQ", false},
                         MouseButton{2, false}, Key{"ShiftLeft", false}, Key{"KeyB", true}, Wheel{1, 1}},
                        t0 + 500ms);
    // Only releases of what is actually held pass, each once.
    const std::vector<InputEvent> want = {MouseButton{0, false}, Key{"ShiftLeft", false}};
    EXPECT_EQ(over, want);
    EXPECT_EQ(f.held_buttons(), 0);
    EXPECT_TRUE(f.held_keys().empty());
    // One second after the window began, input passes again.
    EXPECT_EQ(f.admit(moves(10), t0 + 1s).size(), 10u);
}

TEST(InputFilter, HeldStateFollowsPressesAndReleases) {
    Instant t0{};
    RemoteInputFilter f(t0);
    // A repeated press is held once, so one release clears it. Releasing KeyZ, which is not held,
    // leaves no trace.
    f.admit({Key{"KeyA", true}, Key{"KeyA", true}, Key{"KeyA", false}, Key{"KeyZ", false}}, t0);
    EXPECT_TRUE(f.held_keys().empty());
    f.admit({MouseButton{0, true}, Key{"ShiftLeft", true}, Key{"KeyA", true}}, t0);
    // Buttons come before keys, and KeyA comes before ShiftLeft although it was pressed later.
    // Taking the releases empties the held state, so a second call returns nothing.
    const std::vector<InputEvent> want = {MouseButton{0, false}, Key{"KeyA", false}, Key{"ShiftLeft", false}};
    EXPECT_EQ(f.take_releases(), want);
    EXPECT_TRUE(f.take_releases().empty());
}

TEST(InputFilter, AtMost256HeldKeys) {
    Instant t0{};
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329),
    // reported at the closing brace
    RemoteInputFilter f(t0);
    // 300 events stay far below the budget of 4000, so it is the cap on held keys that stops the
    // count at 256.
    for (int i = 0; i < 300; ++i) f.admit({Key{"K" + std::to_string(i), true}}, t0);
    EXPECT_EQ(f.held_keys().size(), 256u);
}
RYN_GCC_FALSE_ALARM_END

TEST(InputSinkHandOff, ClosedSinkAndBoundedRelease) {
    asio::io_context io;
    ryn::testing::VirtualTaskClock clock;
    // Room for one batch: the first send fills it and nobody reads, so the release that follows
    // has to wait.
    auto sink = std::make_shared<InputSink>(io.get_executor(), 1);
    bool sent = false, done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        sent = co_await send_to_input_sink(*sink, moves(1));
        std::vector<InputEvent> release(1, MouseButton{0, false});
        co_await send_releases(*sink, std::move(release), clock);  // full: gives up after 2 s
        done = true;
    }, asio::detached);
    clock.run_for(io, 1s);
    EXPECT_TRUE(sent);
    EXPECT_FALSE(done);
    clock.run_for(io, 1s);
    EXPECT_TRUE(done);
    sink->close();
    // Starts as true, so a false at the end proves that the send returned and reported the closed
    // sink.
    bool closed_result = true;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { closed_result = co_await send_to_input_sink(*sink, moves(1)); },
                   asio::detached);
    // An io_context that ran out of work stays stopped, and poll would run nothing without the
    // restart.
    io.restart();
    io.poll();
    EXPECT_FALSE(closed_result);
}

}  // namespace
