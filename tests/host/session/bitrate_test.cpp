/*
 * Checks the arithmetic of the bitrate controller and the figures and log lines made from session
 * counters. The controller is fed one tick at a time with the sender's wait share, the packet loss
 * and the configured rate, and it returns a change or nothing. Its target and its count of good
 * ticks carry over between calls, so the order of ticks in a test matters.
 */
#include "host/session/bitrate.hpp"

#include <gtest/gtest.h>

#include "media/encode/software_encoder.hpp"

using namespace std::chrono_literals;
using namespace ryn::host::session;

namespace {

TEST(BitrateController, CongestedTickCutsToThreeQuarters) {
    BitrateController c;
    auto ch = c.on_tick(0.30, 0.0, 8000000);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->target, std::optional<std::uint32_t>(6000000));
    EXPECT_EQ(format_bitrate_line(*ch, c.active(), 0.30, 0.0),
              "görüntü bit hızı sınırı: 6000 kbit/sn (bekleme payı %30, kayıp %0.0)");
    // Loss above 5 % also counts as congestion; it cuts from the current target.
    ch = c.on_tick(0.0, 0.06, 8000000);
    ASSERT_TRUE(ch);
    // Three quarters of the 6000000 in force, not of the configured 8000000.
    EXPECT_EQ(ch->target, std::optional<std::uint32_t>(4500000));
}

TEST(BitrateController, FloorAndNoRepeatAtTheFloor) {
    BitrateController c;
    auto ch = c.on_tick(1.0, 0.0, 900000);
    ASSERT_TRUE(ch);
    // Three quarters of 900000 would be 675000, so the floor of 800000 applies. The same tick
    // again changes nothing and is not reported.
    EXPECT_EQ(ch->target, std::optional<std::uint32_t>(800000));
    EXPECT_FALSE(c.on_tick(1.0, 0.0, 900000));
}

TEST(BitrateController, RisesByFifteenPercentAfterThreeGoodTicks) {
    BitrateController c;
    c.on_tick(1.0, 0.0, 1000000);  // 800000 (floor)
    EXPECT_FALSE(c.on_tick(0.0, 0.0, 1000000));
    EXPECT_FALSE(c.on_tick(0.0, 0.0, 1000000));
    auto ch = c.on_tick(0.0, 0.0, 1000000);
    ASSERT_TRUE(ch);
    // 800000 plus 15 % is 920000. The rise also restarts the count, so the next step needs three
    // more good ticks.
    EXPECT_EQ(ch->target, std::optional<std::uint32_t>(920000));
    // The next step would reach the configured rate: the target is given up.
    c.on_tick(0.0, 0.0, 1000000);
    c.on_tick(0.0, 0.0, 1000000);
    // 920000 plus 138000 is 1058000, above the configured 1000000, so the limit is lifted instead
    // of raised.
    ch = c.on_tick(0.0, 0.0, 1000000);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->target, std::nullopt);
    EXPECT_FALSE(c.active());
    EXPECT_EQ(format_bitrate_line(*ch, c.active(), 0.0, 0.0),
              "görüntü bit hızı sınırı: yok (bekleme payı %0, kayıp %0.0)");
    EXPECT_FALSE(c.on_tick(0.0, 0.0, 1000000));  // inactive: good ticks change nothing
}

TEST(BitrateController, FromSevenMillionTheStepEndsTheTarget) {
    BitrateController c;
    c.on_tick(1.0, 0.0, 9333336);  // 7000002
    ASSERT_EQ(c.target(), 7000002u);
    c.on_tick(0.0, 0.0, 8000000);
    c.on_tick(0.0, 0.0, 8000000);
    auto ch = c.on_tick(0.0, 0.0, 8000000);
    ASSERT_TRUE(ch);
    // 7000002 plus 1050000 is 8050002. The value keeps that computed step, while the target is
    // empty because it passes 8000000.
    EXPECT_EQ(ch->value, 8050002u);
    EXPECT_EQ(ch->target, std::nullopt);
}

TEST(BitrateController, CongestionRestartsTheGoodCount) {
    BitrateController c;
    c.on_tick(1.0, 0.0, 8000000);  // 6000000
    c.on_tick(0.0, 0.0, 8000000);
    c.on_tick(0.0, 0.0, 8000000);
    // Congestion after two good ticks throws them away, so the rise comes on the third good tick
    // after this one.
    c.on_tick(0.5, 0.0, 8000000);  // 4500000, count restarts
    EXPECT_EQ(c.good_ticks(), 0u);
    EXPECT_FALSE(c.on_tick(0.0, 0.0, 8000000));
    EXPECT_FALSE(c.on_tick(0.0, 0.0, 8000000));
    EXPECT_TRUE(c.on_tick(0.0, 0.0, 8000000));
}

TEST(VideoStats, FiguresFromTwoSnapshots) {
    ryn::media::source::CaptureStats a, b;
    a.frames_encoded = 100;
    b.frames_encoded = 130;
    a.bytes_sent = 1000;
    b.bytes_sent = 1000 + 500000;
    a.encode_time_us = 0;
    b.encode_time_us = 30 * 4500;
    a.frames_captured = 10;
    b.frames_captured = 41;
    a.chunks_dropped = 3;
    b.chunks_dropped = 5;
    b.encoder = std::string(70, 'x');
    b.hardware = true;
    // The figures are differences between the snapshots: 500000 bytes in 1 s are 4000 kbit/s, and
    // 135000 us over 30 frames are 4500 us each. The 4 passed in is added to the 2 dropped chunks,
    // giving 6 skipped.
    auto s = compute_video_stats(a, b, 1s, 4, 12345us, 49, 10);
    EXPECT_EQ(s.fps, 30);
    EXPECT_EQ(s.kbps, 4000u);
    EXPECT_EQ(s.encode_us, 4500u);
    EXPECT_EQ(s.rtt_us, 12345u);
    EXPECT_EQ(s.capture_fps, std::optional<std::uint16_t>(31));
    EXPECT_EQ(s.skipped, std::optional<std::uint32_t>(6));
    EXPECT_EQ(s.loss_permille, std::nullopt);  // fewer than 50 packets
    EXPECT_EQ(s.encoder.size(), 64u);
    // With fewer than 50 packets the loss counts as zero, although 10 of 49 were lost.
    EXPECT_EQ(tick_loss(49, 10), 0.0);

    s = compute_video_stats(b, a, 0s, 0, 0us, 200, 3);  // counters backwards, no time: zeros
    EXPECT_EQ(s.fps, 0);
    EXPECT_EQ(s.encode_us, 0u);
    // The loss does not depend on the snapshots: 3 of 200 packets are 15 per mille.
    EXPECT_EQ(s.loss_permille, std::optional<std::uint16_t>(15));
}

TEST(SessionSummary, LineWithoutTraffic) {
    // With no packets sent, the loss is printed as 0.00.
    EXPECT_EQ(format_session_summary(ConnectionFigures{}),
              "gidiş-dönüş 0.0 ms, kayıp 0/0 paket (%0.00), tıkanıklık 0 kez, pencere 0 KB, gönderilen 0.0 MB");
    // 23456 us is rounded to 23.5 ms. The window is divided by 1024, so 65536 bytes are 64 KB,
    // while the bytes sent are divided by a million.
    ConnectionFigures c{std::chrono::microseconds(23456), 1000, 5, 2, 65536, 2'500'000};
    EXPECT_EQ(format_session_summary(c),
              "gidiş-dönüş 23.5 ms, kayıp 5/1000 paket (%0.50), tıkanıklık 2 kez, pencere 64 KB, gönderilen 2.5 MB");
}

// The software encoder's name already leaves the kind to the line, which adds it once.
TEST(VideoMinuteLine, NamesTheSoftwareEncoderOnce) {
    ryn::media::source::CaptureStats cap;
    cap.fps = 30;
    cap.bitrate = 4000000;
    VideoStatsFigures s;
    s.fps = 29;
    s.kbps = 3500;
    s.encode_us = 4600;
    s.encoder = ryn::media::encode::kSoftwareEncoderName;
    s.hardware = false;
    // The measured rates come from the figures and the targets in brackets from the capture
    // counters: 29 against 30 frames, 3500 against 4000 kbit/s.
    EXPECT_EQ(format_video_minute_line(s, cap, "özet"),
              "oturum görüntüsü: 29 kare/sn (hedef 30), 3500 kbit/sn (hedef 4000), kodlayıcı libx264 (yazılım), "
              "kare başına 4.6 ms; bağlantı: özet");
}

}  // namespace
