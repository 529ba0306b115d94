#pragma once
// The per-session bit-rate controller and the figures of the statistics message, kept apart from
// the task that drives them once a second so that every rule can be walked through directly.

#include <cstdint>
#include <optional>
#include <string>

#include "base/host_time.hpp"
#include "wire/records.hpp"
#include "media/source/video_source.hpp"

namespace ryn::host::session {

inline constexpr std::uint32_t kBitrateFloor = 800000;

// What one tick decided about the encoder's target.
struct BitrateChange {
    std::optional<std::uint32_t> target;  // none: back to the configured rate
    std::uint32_t value = 0;              // the new value that was computed
};

class BitrateController {
public:
    // Wait share: time the sender waited for the link / tick interval. Loss: lost / sent packets
    // (0 when fewer than 50 were sent). `configured` is the capture's configured rate.
    std::optional<BitrateChange> on_tick(double wait_share, double loss, std::uint32_t configured);

    bool active() const { return active_; }
    std::uint32_t target() const { return target_; }
    std::uint32_t good_ticks() const { return good_ticks_; }

private:
    bool active_ = false;
    std::uint32_t target_ = 0;
    std::uint32_t good_ticks_ = 0;
};

// Loss fraction of one tick: 0 below 50 sent packets.
double tick_loss(std::uint64_t sent, std::uint64_t lost);

// The statistics message's figures are the session protocol's own record.
using VideoStatsFigures = wire::VideoStats;

// `elapsed`: time between the two capture snapshots; `dropped`: the sender's dropped frames of
// this tick; `sent`/`lost`: packet deltas of this tick; `rtt`: the connection's current estimate.
VideoStatsFigures compute_video_stats(const media::source::CaptureStats& before, const media::source::CaptureStats& now,
                                      base::Duration elapsed, std::uint64_t dropped, base::Duration rtt, std::uint64_t sent,
                                      std::uint64_t lost);

// "görüntü bit hızı sınırı: ..." telemetry line.
std::string format_bitrate_line(const BitrateChange& change, bool active, double wait_share, double loss);

// The figures of one QUIC connection that the telemetry lines show.
struct ConnectionFigures {
    base::Duration rtt{};
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_lost = 0;
    std::uint64_t congestion_events = 0;
    std::uint64_t congestion_window = 0;
    std::uint64_t bytes_sent = 0;
};

// One-line summary of a connection for the telemetry lines.
std::string format_session_summary(const ConnectionFigures& c);

// "oturum görüntüsü: ..." minute line.
std::string format_video_minute_line(const VideoStatsFigures& s, const media::source::CaptureStats& cap,
                                     const std::string& summary);

}  // namespace ryn::host::session
