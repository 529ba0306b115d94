/*
 * Checks the text and numbers the viewer reports about a running session: white space trimming,
 * rates computed from two counter snapshots, and the JSON, monitoring and summary lines made from
 * them. The same current snapshot is adjusted between the calculations, so the later cases build
 * on the earlier values.
 */
#include <gtest/gtest.h>

#include "app/commands/front_end_events.hpp"
#include "viewer/stats.hpp"
#include "viewer/text.hpp"
#include "wire/text_clean.hpp"

namespace ryn::viewer {
namespace {

using app::commands::video_stats_json;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(wire::trim_white_space("\u3000 a b\u2029\n"), "a b");
    EXPECT_EQ(wire::trim_white_space("\u200b a"), "\u200b a");  // zero-width space is no White_Space
    // A byte that is not valid UTF-8 is kept, and the space after it is still trimmed.
    EXPECT_EQ(wire::trim_white_space("\xff "), "\xff");
}

TEST(VideoStats, RatesLossAndHostFields) {
    StatsSnapshot prev{}, cur{};
    cur.frames_received = 30;
    cur.bytes_received = 375'000;
    cur.packets_sent = 49;
    cur.packets_lost = 5;
    auto p = compute_video_stats(1, prev, cur, 1.0, 0.023456, std::nullopt);
    EXPECT_EQ(p.fps, 30u);
    // 375,000 bytes are 3,000,000 bits, which over one second gives 3000 kbit/s.
    EXPECT_EQ(p.kbps, 3000u);
    EXPECT_DOUBLE_EQ(p.rtt_ms, 23.5);
    // 5 lost of 49 sent gives no percentage, while 5 of 100 further down does: too small a sample
    // is not turned into a rate.
    EXPECT_FALSE(p.loss_pct);
    EXPECT_EQ(video_stats_json(p),
              R"({"session_id":1,"fps":30,"kbps":3000,"rtt_ms":23.5,"dropped":0,"encoder":null,"hardware":null,)"
              R"("encode_ms":null,"dropped_recent":0,"loss_pct":null,"capture_fps":null,"host_skipped":null,)"
              R"("host_silent":false})");
    EXPECT_EQ(monitoring_line(p, cur), "izleme: 30 kare/sn, 3000 kbit/sn, gidiş-dönüş 23.5 ms, atılan kare 0, "
                                       "girdi paket kaybı 5/49; karşı taraf: bilgi yok (eski sürüm)");

    HostStatsView host;
    host.encoder_clean = "libx264";
    host.encode_us = 4567;
    // 1500 per mille would be 150 percent and is capped at 100. The host's figure is used although
    // the viewer's own sample is still too small.
    host.loss_permille = 1500;
    auto q = compute_video_stats(1, prev, cur, 1.0, 0.023, host);
    EXPECT_DOUBLE_EQ(*q.loss_pct, 100.0);
    EXPECT_DOUBLE_EQ(*q.encode_ms, 4.6);
    EXPECT_EQ(monitoring_line(q, cur), "izleme: 30 kare/sn, 3000 kbit/sn, gidiş-dönüş 23 ms, atılan kare 0, "
                                       "girdi paket kaybı 5/49; karşı taraf: libx264 (yazılım), kare başına 4.6 ms");

    cur.packets_sent = 100;
    cur.frames_dropped = 4;
    StatsSnapshot later = prev;
    later.frames_dropped = 9;  // counters going down count as zero
    auto r = compute_video_stats(1, later, cur, 0.0, 0.0, std::nullopt);
    EXPECT_DOUBLE_EQ(*r.loss_pct, 5.0);
    EXPECT_EQ(r.dropped_recent, 0u);
    EXPECT_EQ(r.fps, 30000u);  // interval floor of 1 ms
}

TEST(VideoStats, SummaryLineAndDurations) {
    StatsSnapshot t;
    t.frames_received = 100;
    t.bytes_received = 1'260'000;
    t.frames_dropped = 2;
    // Megabytes are decimal: 1,260,000 bytes are 1.26 MB, shown as 1.3.
    EXPECT_EQ(summary_line(75, t, 0.023), "izleme bitti: süre 1 dk 15 sn, 100 kare, 1.3 MB, atılan kare 2, son gidiş-dönüş 23.0 ms");
    EXPECT_EQ(format_duration(59), "59 sn");
    // From one hour on, the text gives hours and minutes and leaves out the seconds.
    EXPECT_EQ(format_duration(3600), "1 sa 0 dk");
}


}  // namespace
}  // namespace ryn::viewer
