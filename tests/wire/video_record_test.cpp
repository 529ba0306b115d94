/*
 * Pins the five-byte header of a video record: a four-byte big-endian payload length, then a flag
 * byte whose lowest bit marks a key frame. Writer and reader are checked against the same bytes,
 * and both refuse a length above kVideoMaxPayload.
 */
#include "wire/video_record.hpp"

#include <gtest/gtest.h>

namespace ryn::wire {
namespace {

TEST(VideoRecordHeader, WrittenBytesAndReadBack) {
    struct Case {
        std::size_t length;
        bool key;
        VideoRecordHeaderBytes bytes;
    } cases[] = {
        {0, false, {0, 0, 0, 0, 0}},
        {1, true, {0, 0, 0, 1, 1}},
        {0x01020304, false, {1, 2, 3, 4, 0}},
        {kVideoMaxPayload, true, {0x00, 0x80, 0x00, 0x00, 1}},  // exactly 8 MiB is allowed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        if (c.length > kVideoMaxPayload) continue;
        auto written = write_video_record_header(c.length, c.key);
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, c.bytes);
        auto read = read_video_record_header(*written);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->payload_length, c.length);
        EXPECT_EQ(read->key_frame, c.key);
    }
}

TEST(VideoRecordHeader, OverTheLimitIsNeitherWrittenNorRead) {
    EXPECT_FALSE(write_video_record_header(kVideoMaxPayload + 1, true));
    EXPECT_FALSE(write_video_record_header(SIZE_MAX, false));
    // These four length bytes are 0x00800001, or 8388609, one byte past the 8 MiB limit, so the
    // reader has to apply the limit itself.
    const VideoRecordHeaderBytes over{0x00, 0x80, 0x00, 0x01, 1};
    EXPECT_FALSE(read_video_record_header(over));
    const VideoRecordHeaderBytes huge{0xff, 0xff, 0xff, 0xff, 0};
    EXPECT_FALSE(read_video_record_header(huge));
}

TEST(VideoRecordHeader, OnlyTheLowFlagBitMarksAKeyFrame) {
    // 0xfe sets every flag bit but the lowest; the other seven are ignored, not refused.
    const VideoRecordHeaderBytes others{0, 0, 0, 9, 0xfe};
    auto read = read_video_record_header(others);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->key_frame);
    const VideoRecordHeaderBytes all{0, 0, 0, 9, 0xff};
    EXPECT_TRUE(read_video_record_header(all)->key_frame);
}

}  // namespace
}  // namespace ryn::wire
