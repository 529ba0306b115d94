// The front end's video poll: batches, dropping behind a newer key frame, and the reply bytes.

#include <gtest/gtest.h>

#include "app/commands/video_poll.hpp"

namespace ryn::app {
namespace {

using viewer::ReceivedVideoFrame;
using viewer::VideoFrameQueue;
using viewer::VideoFrameReceiver;

ReceivedVideoFrame frame(bool key, std::uint8_t tag) {
    return {std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{tag}), key};
}

TEST(FrameQueue, PollDropsFramesBeforeNewestKeyWhenBehind) {
    auto q = std::make_shared<VideoFrameQueue>(32);
    VideoFrameReceiver rx(q);
    for (std::uint8_t i = 0; i < 10; ++i) (void)q->try_push(frame(i == 0 || i == 6, i));
    auto got = poll_video_frames(rx);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ((*got.front().data)[0], 6);
    for (std::uint8_t i = 0; i < 7; ++i) (void)q->try_push(frame(i == 3, i));
    EXPECT_EQ(poll_video_frames(rx).size(), 7u);  // fewer than 8: kept whole
    auto reply = encode_video_poll_reply({frame(true, 0xAB)});
    EXPECT_EQ(reply, (std::vector<std::uint8_t>{0xB2, 1, 1, 0, 0, 0, 0xAB}));
}

}  // namespace
}  // namespace ryn::app
