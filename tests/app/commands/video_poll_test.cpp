// The front end's video poll: the wait for a first frame, the batch limits, dropping behind a
// newer key frame, and the reply bytes.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/commands/video_poll.hpp"
#include "testing/run_coro.hpp"

namespace ryn::app::commands {
namespace {

using namespace std::chrono_literals;
using viewer::session::ReceivedVideoFrame;
using viewer::session::VideoFrameQueue;
using viewer::session::VideoFrameReceiver;

ReceivedVideoFrame frame(bool key, std::uint8_t tag, std::size_t size = 1) {
    return {std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(size, tag)), key};
}

std::vector<std::uint8_t> tags(const std::vector<ReceivedVideoFrame>& frames) {
    std::vector<std::uint8_t> out;
    for (const auto& f : frames) out.push_back((*f.data)[0]);
    return out;
}

// Queues `keys.size()` frames tagged 1, 2, ... and polls once (they are all there: no wait).
std::vector<std::uint8_t> poll_tags(const std::vector<bool>& keys) {
    auto q = std::make_shared<VideoFrameQueue>(128);
    VideoFrameReceiver rx(q);
    for (std::size_t i = 0; i < keys.size(); ++i) (void)q->try_push(frame(keys[i], static_cast<std::uint8_t>(i + 1)));
    asio::io_context io;
    return tags(ryn::testing::run_until_done(io, poll_video_frames(rx, 10s)));
}

TEST(VideoPoll, BatchTrimmedFromNewestKeyFrameOnlyFromEightFrames) {
    struct Case {
        const char* what;
        std::vector<bool> keys;
        std::vector<std::uint8_t> expected;
    };
    const bool K = true, D = false;
    const Case cases[] = {
        {"7 frames, the last a key frame: all kept", {D, D, D, D, D, D, K}, {1, 2, 3, 4, 5, 6, 7}},
        {"8 frames, 5th and 7th key: from the 7th", {D, D, D, D, K, D, K, D}, {7, 8}},
        {"10 delta frames: all kept", {D, D, D, D, D, D, D, D, D, D}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"newest key frame is the oldest: all kept", {K, D, D, D, D, D, D, D}, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(poll_tags(c.keys), c.expected) << c.what;
}

TEST(VideoPoll, AtMost64FramesPerPollTheRestWaitForTheNext) {
    std::vector<bool> keys(70, false);
    auto q = std::make_shared<VideoFrameQueue>(128);
    VideoFrameReceiver rx(q);
    for (std::size_t i = 0; i < keys.size(); ++i) (void)q->try_push(frame(false, static_cast<std::uint8_t>(i)));
    asio::io_context io;
    EXPECT_EQ(ryn::testing::run_until_done(io, poll_video_frames(rx, 10s)).size(), 64u);
    EXPECT_EQ(ryn::testing::run_until_done(io, poll_video_frames(rx, 10s)).size(), 6u);
}

TEST(VideoPoll, ReplyBytes) {
    // One 1000-byte delta frame: lead byte, flag, little-endian length, then the bytes.
    auto one = encode_video_poll_reply({frame(false, 0x5A, 1000)});
    ASSERT_EQ(one.size(), 1006u);
    EXPECT_EQ(std::vector<std::uint8_t>(one.begin(), one.begin() + 6),
              (std::vector<std::uint8_t>{0xB2, 0x00, 0xE8, 0x03, 0x00, 0x00}));
    EXPECT_EQ(one.back(), 0x5A);
    // Nothing to send is zero bytes, not a lone lead byte.
    EXPECT_TRUE(encode_video_poll_reply({}).empty());
    // A frame of length 0 is left out, also when it is the only one.
    ReceivedVideoFrame empty{std::make_shared<const std::vector<std::uint8_t>>(), true};
    EXPECT_TRUE(encode_video_poll_reply({empty}).empty());
    EXPECT_EQ(encode_video_poll_reply({empty, frame(true, 0xAB), empty, frame(false, 0xCD)}),
              (std::vector<std::uint8_t>{0xB2, 1, 1, 0, 0, 0, 0xAB, 0, 1, 0, 0, 0, 0xCD}));
}

TEST(VideoPoll, EmptyQueueWaitsThenAnswersNothing) {
    auto q = std::make_shared<VideoFrameQueue>(8);
    VideoFrameReceiver rx(q);
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ryn::testing::run_until_done(io, poll_video_frames(rx, 20ms)).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(VideoPoll, FrameArrivingDuringTheWaitIsAnsweredAtOnce) {
    ryn::testing::run_with_limit(
        [](asio::io_context& io) -> asio::awaitable<void> {
            auto q = std::make_shared<VideoFrameQueue>(8);
            VideoFrameReceiver rx(q);
            // Queued from another task while the poll waits; a missed wake-up would hang until the
            // 10-minute wait, which the test's limit catches.
            asio::steady_timer later(io, 5ms);
            later.async_wait([q](std::error_code) { (void)q->try_push(frame(true, 7)); });
            auto got = co_await poll_video_frames(rx, 10min);
            EXPECT_EQ(tags(got), std::vector<std::uint8_t>{7});
        },
        std::chrono::seconds(10));
}

TEST(VideoPoll, EndOfTheVideoReaderEndsTheWait) {
    ryn::testing::run_with_limit(
        [](asio::io_context& io) -> asio::awaitable<void> {
            auto q = std::make_shared<VideoFrameQueue>(8);
            VideoFrameReceiver rx(q);
            asio::steady_timer later(io, 5ms);
            later.async_wait([q](std::error_code) { q->close_producer(); });
            EXPECT_TRUE((co_await poll_video_frames(rx, 10min)).empty());
            // Once ended, a poll does not wait at all.
            EXPECT_TRUE((co_await poll_video_frames(rx, 10min)).empty());
        },
        std::chrono::seconds(10));
}

TEST(VideoPoll, SecondPollWaitsForTheFirst) {
    ryn::testing::run_with_limit(
        [](asio::io_context& io) -> asio::awaitable<void> {
            auto q = std::make_shared<VideoFrameQueue>(8);
            VideoFrameReceiver rx(q);
            std::vector<std::vector<std::uint8_t>> results;
            int done = 0;
            auto poll = [&](std::chrono::nanoseconds wait) -> asio::awaitable<void> {
                results.push_back(tags(co_await poll_video_frames(rx, wait)));
                ++done;
            };
            asio::co_spawn(io, poll(10min), asio::detached);
            asio::co_spawn(io, poll(10min), asio::detached);
            asio::steady_timer t(io, 5ms);
            co_await t.async_wait(asio::use_awaitable);
            (void)q->try_push(frame(true, 1));
            while (done < 1) {
                t.expires_after(1ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            // The first took the frame; the second only then began its own wait.
            (void)q->try_push(frame(false, 2));
            while (done < 2) {
                t.expires_after(1ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            EXPECT_EQ(results, (std::vector<std::vector<std::uint8_t>>{{1}, {2}}));
        },
        std::chrono::seconds(10));
}

}  // namespace
}  // namespace ryn::app::commands
