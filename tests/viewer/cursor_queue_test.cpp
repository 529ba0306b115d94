/*
 * Tests the pieces that carry cursors and video frames through the viewer: decoding a run-length
 * coded cursor shape to base64, the cache that keeps recent shapes, the bounded frame queue and
 * the watch channel. Small builders make the input: runs() encodes pixels, shape() wraps them with
 * an id and size, and frame() makes a one-byte frame. The watch tests drive an io_context by hand,
 * so the order of sends and polls decides what the waiting coroutine sees.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "app/commands/front_end_events.hpp"
#include "viewer/cursor_cache.hpp"
#include "viewer/session/frame_queue.hpp"
#include "base/watch.hpp"

namespace ryn::viewer {
namespace {

using app::commands::write_cursor_shape_json;

// Each run takes five bytes: the repeat count, then the pixel value with its lowest byte first.
// {4, 0x01020304} becomes 04 04 03 02 01.
std::vector<std::uint8_t> runs(std::initializer_list<std::pair<std::uint8_t, std::uint32_t>> rs) {
    std::vector<std::uint8_t> out;
    for (auto [count, px] : rs) {
        out.push_back(count);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(px >> (8 * i)));
    }
    return out;
}

// Hot spot and scale keep their defaults, which the JSON test below shows as 0, 0 and 1.0; tests
// that need other values set them on the result.
CursorShapeInput shape(std::uint32_t id, std::uint16_t w, std::uint16_t h, const std::vector<std::uint8_t>& rle) {
    CursorShapeInput in;
    in.id = id;
    in.width = w;
    in.height = h;
    in.rle = rle;
    return in;
}

TEST(CursorShape, DecodesRunsToBase64) {
    auto rle = runs({{4, 0x01020304}});
    auto s = decode_cursor_shape(shape(5, 2, 2, rle), 9);
    ASSERT_TRUE(s);
    // 2 x 2 pixels of 4 bytes are 16 bytes; base64 turns them into 24 characters, the last two
    // being padding because one byte is left over after five groups of three.
    EXPECT_EQ(s->rgba.size(), 24u);
    EXPECT_TRUE(s->rgba.ends_with("=="));
    EXPECT_EQ(s->rgba.substr(0, 6), "BAMCAQ");  // pixel bytes in the order sent
    EXPECT_EQ(write_cursor_shape_json(*s),
              R"({"session_id":9,"id":5,"width":2,"height":2,"hot_x":0,"hot_y":0,"scale":1.0,"rgba":")" + s->rgba + "\"}");
}

TEST(CursorShape, RejectsMalformedShapes) {
    auto good = runs({{4, 1}});
    // Seven bytes are not a whole number of five-byte runs.
    auto seven = std::vector<std::uint8_t>(7, 1);
    // The second run alone covers the four pixels, so the empty run is the only fault here.
    auto zero_run = runs({{0, 1}, {4, 1}});
    auto short_runs = runs({{3, 1}});
    auto long_runs = runs({{5, 1}});
    EXPECT_FALSE(decode_cursor_shape(shape(0, 2, 2, good), 1));
    EXPECT_FALSE(decode_cursor_shape(shape(1, 0, 2, good), 1));
    EXPECT_FALSE(decode_cursor_shape(shape(1, 129, 2, good), 1));
    auto hot = shape(1, 2, 2, good);
    // With a width of 2 the valid columns are 0 and 1, so 2 is the first one outside the shape.
    hot.hot_x = 2;
    EXPECT_FALSE(decode_cursor_shape(hot, 1));
    EXPECT_FALSE(decode_cursor_shape(shape(1, 2, 2, seven), 1));
    EXPECT_FALSE(decode_cursor_shape(shape(1, 2, 2, zero_run), 1));
    EXPECT_FALSE(decode_cursor_shape(shape(1, 2, 2, short_runs), 1));
    EXPECT_FALSE(decode_cursor_shape(shape(1, 2, 2, long_runs), 1));
}

TEST(CursorShape, ScaleIsClamped) {
    auto rle = runs({{1, 1}});
    // 50 percent is raised to 1.0, 250 passes through as 2.5 and 1000 is cut to 4.0.
    for (auto [pct, scale] : {std::pair{50, 1.0f}, {250, 2.5f}, {1000, 4.0f}}) {
        auto in = shape(1, 1, 1, rle);
        in.scale_pct = static_cast<std::uint16_t>(pct);
        EXPECT_FLOAT_EQ(decode_cursor_shape(in, 1)->scale, scale);
    }
}

TEST(CursorCache, ReplacesSameIdAndEvictsByCountAndSize) {
    CursorShapeCache cache;
    auto small = runs({{1, 1}});
    for (std::uint32_t id = 1; id <= 64; ++id) cache.insert(*decode_cursor_shape(shape(id, 1, 1, small), 1));
    cache.insert(*decode_cursor_shape(shape(1, 1, 1, small), 1));  // moves to the newest end
    auto snap = cache.snapshot();
    ASSERT_EQ(snap.size(), 64u);
    EXPECT_EQ(snap.front().id, 2u);
    EXPECT_EQ(snap.back().id, 1u);
    // A 65th id pushes out the oldest entry, which is 2 since id 1 was renewed, so 3 is now at the
    // front.
    cache.insert(*decode_cursor_shape(shape(65, 1, 1, small), 1));
    EXPECT_EQ(cache.snapshot().front().id, 3u);

    CursorShapeCache big;
    std::vector<std::uint8_t> full;
    // 128 runs of 128 pixels fill a 128 x 128 shape, the largest size allowed.
    for (int i = 0; i < 128 * 128 / 128; ++i) {
        auto r = runs({{128, 7}});
        full.insert(full.end(), r.begin(), r.end());
    }
    for (std::uint32_t id = 1; id <= 23; ++id) big.insert(*decode_cursor_shape(shape(id, 128, 128, full), 1));
    EXPECT_EQ(big.snapshot().size(), 23u);
    // 24 entries are far below the count limit of 64, so it is the size limit that evicts id 1
    // here.
    big.insert(*decode_cursor_shape(shape(24, 128, 128, full), 1));
    EXPECT_EQ(big.snapshot().size(), 23u);
    EXPECT_EQ(big.snapshot().front().id, 2u);
    EXPECT_LE(big.total_bytes(), kCursorCacheMaxBytes);
}

session::ReceivedVideoFrame frame(bool key, std::uint8_t tag) {
    return {std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{tag}), key};
}

TEST(FrameQueue, BoundedAndConsumerGone) {
    auto q = std::make_shared<session::VideoFrameQueue>(2);
    auto rx = std::make_unique<session::VideoFrameReceiver>(q);
    EXPECT_EQ(q->try_push(frame(true, 1)), session::VideoFrameQueue::Offer::queued);
    EXPECT_EQ(q->try_push(frame(false, 2)), session::VideoFrameQueue::Offer::queued);
    EXPECT_EQ(q->try_push(frame(false, 3)), session::VideoFrameQueue::Offer::full);
    EXPECT_EQ(rx->take_up_to(1).size(), 1u);
    EXPECT_EQ(q->try_push(frame(false, 3)), session::VideoFrameQueue::Offer::queued);
    // The queue was filled to its two frames again just before, yet the next push reports the
    // missing consumer and not a full queue.
    rx.reset();
    EXPECT_EQ(q->try_push(frame(false, 4)), session::VideoFrameQueue::Offer::consumer_gone);
}

// The queue a session makes holds 32 frames: the 32nd is queued, the 33rd reported full.
TEST(FrameQueue, TheDefaultQueueHoldsThirtyTwoFrames) {
    auto q = std::make_shared<session::VideoFrameQueue>();
    // The receiver has to live until the end of the test, or pushes would report consumer_gone.
    session::VideoFrameReceiver rx(q);
    for (int i = 1; i <= 32; ++i) {
        ASSERT_EQ(q->try_push(frame(i == 1, static_cast<std::uint8_t>(i))), session::VideoFrameQueue::Offer::queued) << i;
    }
    EXPECT_EQ(q->size(), 32u);
    EXPECT_EQ(q->try_push(frame(false, 33)), session::VideoFrameQueue::Offer::full);
    EXPECT_EQ(q->size(), 32u);
}

TEST(Watch, CoalescesAndReportsWriterGone) {
    asio::io_context io;
    auto [tx, rx] = base::make_watch<int>(0);
    std::vector<int> seen;
    bool ended = false;
    asio::co_spawn(io, [&, rx = rx]() mutable -> asio::awaitable<void> {
        while (co_await rx.changed()) seen.push_back(rx.borrow_and_mark());
        ended = true;
    }, asio::detached);
    // Runs the coroutine up to its first wait, so the sends below arrive while it is waiting. The
    // initial 0 is not reported as a change.
    io.poll();
    tx.send(1);
    // No poll runs between the two sends, so the reader wakes once and finds only the latest
    // value, 2.
    tx.send(2);
    io.poll();
    tx.send(3);
    io.poll();
    // Giving up the sender makes changed() return false, which ends the reader's loop.
    tx.release();
    io.poll();
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
    EXPECT_TRUE(ended);
}

TEST(Watch, WaitCanBeRacedAgainstATimer) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = base::make_watch<int>(0);
    int which = -1;
    asio::co_spawn(io, [&, rx = rx]() mutable -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(1));
        // The index tells which wait finished first: 0 for the change, 1 for the timer. Nothing
        // has been sent yet, so the timer wins.
        auto r = co_await (rx.changed() || t.async_wait(asio::use_awaitable));
        which = static_cast<int>(r.index());
        // The losing wait was cancelled cleanly: a later change is still seen.
        co_await rx.changed();
        which += 10;
    }, asio::detached);
    // Runs until the task has moved on; the limit only guards against a hang, so a loaded
    // machine that runs the timer late cannot fail the test.
    auto run_until_changed = [&](int from) {
        // A context that ran out of work stays stopped, and run_one_for would return at once
        // without this.
        io.restart();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (which == from && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(100));
    };
    run_until_changed(-1);
    EXPECT_EQ(which, 1);
    tx.send(5);
    run_until_changed(1);
    EXPECT_EQ(which, 11);
}

}  // namespace
}  // namespace ryn::viewer
