#pragma once
// The numbers of "ryn://video-stats" and of the viewer's monitoring log lines, computed from two
// snapshots of the session's counters. Pure, so every rule can be checked without a clock.

#include <cstdint>
#include <optional>
#include <string>

namespace ryn::viewer {

// The host's last video statistics as the viewer keeps them; `encoder_clean` is the encoder name
// after display-text cleaning (nothing when nothing was left).
struct HostStatsView {
    std::optional<std::string> encoder_clean;
    bool hardware = false;
    std::uint32_t encode_us = 0;
    std::optional<std::uint16_t> capture_fps;
    std::optional<std::uint32_t> skipped;
    std::optional<std::uint16_t> loss_permille;
};

struct StatsSnapshot {
    std::uint64_t packets_lost = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t frames_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t frames_dropped = 0;
};

struct VideoStatsPayload {
    std::uint64_t session_id = 0;
    std::uint64_t fps = 0;
    std::uint64_t kbps = 0;
    double rtt_ms = 0;
    std::uint64_t dropped = 0;
    std::optional<std::string> encoder;
    std::optional<bool> hardware;
    std::optional<double> encode_ms;
    std::uint64_t dropped_recent = 0;
    std::optional<double> loss_pct;
    std::optional<std::uint16_t> capture_fps;
    std::optional<std::uint32_t> host_skipped;
    // Nothing (no picture, no packet) has come from the host for a while (host_silence.hpp).
    bool host_silent = false;
};

// `host` is present only when the host sent statistics with a non-empty encoder text.
VideoStatsPayload compute_video_stats(std::uint64_t session_id, const StatsSnapshot& previous,
                                      const StatsSnapshot& current, double interval_seconds,
                                      double rtt_seconds, const std::optional<HostStatsView>& host);

// "izleme: ..." written at most once a minute.
std::string monitoring_line(const VideoStatsPayload& p, const StatsSnapshot& current);
// "izleme bitti: ..." written once when the connection ends.
std::string summary_line(std::uint64_t whole_seconds, const StatsSnapshot& totals, double rtt_seconds);

// "{} sn", "{} dk {} sn" or "{} sa {} dk".
std::string format_duration(std::uint64_t seconds);

}  // namespace ryn::viewer
