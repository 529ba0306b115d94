/*
 * Turns two counter snapshots and the host's own figures into the numbers shown to the user, and
 * words the log lines from them. Rates come from the differences between the snapshots, while the
 * dropped total is taken from the newer one. Host fields stay unset when the host sent nothing
 * usable.
 */
#include "viewer/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ryn::viewer {
namespace {

// A counter that went backwards counts as no change instead of wrapping to a huge value.
std::uint64_t diff(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

std::uint64_t rounded_u32(double v) {
    // Written as a negation so that NaN also gives 0; with the cap below, the cast stays in range.
    if (!(v > 0)) return 0;
    return static_cast<std::uint64_t>(std::min(std::round(v), 4294967295.0));
}

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

VideoStatsPayload compute_video_stats(std::uint64_t session_id, const StatsSnapshot& previous,
                                      const StatsSnapshot& current, double interval_seconds,
                                      double rtt_seconds, const std::optional<HostStatsView>& host) {
    // Avoids dividing by zero: 3 frames over an interval of 0 count as 3000 per second.
    const double interval = std::max(interval_seconds, 0.001);
    const auto frames = diff(current.frames_received, previous.frames_received);
    const auto bytes = diff(current.bytes_received, previous.bytes_received);
    const auto lost = diff(current.packets_lost, previous.packets_lost);
    const auto sent = diff(current.packets_sent, previous.packets_sent);

    VideoStatsPayload p;
    p.session_id = session_id;
    p.fps = rounded_u32(static_cast<double>(frames) / interval);
    p.kbps = rounded_u32(static_cast<double>(bytes) * 8.0 / interval / 1000.0);
    // Milliseconds to one decimal: 0.01234 s becomes 123.4, then 123, then 12.3.
    p.rtt_ms = std::round(rtt_seconds * 10000.0) / 10.0;
    p.dropped = current.frames_dropped;
    p.dropped_recent = diff(current.frames_dropped, previous.frames_dropped);
    if (host) {
        p.encoder = host->encoder_clean;
        p.hardware = host->hardware;
        p.encode_ms = std::round(static_cast<double>(host->encode_us) / 100.0) / 10.0;
        p.capture_fps = host->capture_fps;
        p.host_skipped = host->skipped;
    }
    // The host's figure wins, capped at 100 %: 25 per mille gives 2.5. Otherwise the viewer's own
    // packets count, 3 lost of 120 also giving 2.5, but below 50 sent the loss stays unset.
    if (host && host->loss_permille) {
        p.loss_pct = one_decimal(static_cast<double>(std::min<std::uint16_t>(*host->loss_permille, 1000)) / 10.0);
    } else if (sent >= 50) {
        p.loss_pct = one_decimal(static_cast<double>(lost) * 100.0 / static_cast<double>(sent));
    }
    return p;
}

std::string monitoring_line(const VideoStatsPayload& p, const StatsSnapshot& current) {
    std::string host_part = "bilgi yok (eski sürüm)";
    if (p.encoder && !p.encoder->empty() && p.hardware && p.encode_ms)
        host_part = fmt::format("{} ({}), kare başına {} ms", *p.encoder, *p.hardware ? "donanım" : "yazılım", *p.encode_ms);
    return fmt::format("izleme: {} kare/sn, {} kbit/sn, gidiş-dönüş {} ms, atılan kare {}, girdi paket kaybı {}/{}; karşı taraf: {}",
                       p.fps, p.kbps, p.rtt_ms, p.dropped, current.packets_lost, current.packets_sent, host_part);
}

std::string summary_line(std::uint64_t whole_seconds, const StatsSnapshot& totals, double rtt_seconds) {
    return fmt::format("izleme bitti: süre {}, {} kare, {:.1f} MB, atılan kare {}, son gidiş-dönüş {:.1f} ms",
                       format_duration(whole_seconds), totals.frames_received,
                       static_cast<double>(totals.bytes_received) / 1'000'000.0, totals.frames_dropped,
                       rtt_seconds * 1000.0);
}

std::string format_duration(std::uint64_t s) {
    if (s < 60) return fmt::format("{} sn", s);
    if (s < 3600) return fmt::format("{} dk {} sn", s / 60, s % 60);
    // From an hour on the seconds are dropped: 3725 gives 1 and 2.
    return fmt::format("{} sa {} dk", s / 3600, (s % 3600) / 60);
}

}  // namespace ryn::viewer
