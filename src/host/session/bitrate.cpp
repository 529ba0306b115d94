/*
 * Lowers an encoder's target rate while the link is strained, raises it again in steps, and turns
 * raw counters into figures and telemetry text. tick_loss yields the loss fraction in the form
 * on_tick expects, and the BitrateChange that on_tick returns carries the value
 * format_bitrate_line prints. compute_video_stats compares two capture snapshots, and its record
 * is what format_video_minute_line prints beside a connection summary. Only the controller keeps
 * state between calls; the other functions work from their arguments alone.
 */
#include "host/session/bitrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "wire/text_clean.hpp"

namespace ryn::host::session {

namespace {
template <class T>
T clamp_round(double v) {
    if (!(v > 0)) return 0;  // also catches NaN
    const double r = std::round(v);  // halves away from zero
    // The limit is checked before the cast because converting an out-of-range double to an integer
    // is undefined. 70000 becomes 65535 in a 16-bit field.
    const double max = static_cast<double>(std::numeric_limits<T>::max());
    return r >= max ? std::numeric_limits<T>::max() : static_cast<T>(r);
}
// Growth of a counter; a later reading that is smaller gives 0 instead of a huge wrapped number.
std::uint64_t delta(std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; }

}  // namespace

double tick_loss(std::uint64_t sent, std::uint64_t lost) {
    // With few packets a single loss would weigh too much: 1 of 10 reads as 10 % and would pass
    // the 5 % threshold in on_tick.
    return sent >= 50 ? static_cast<double>(lost) / static_cast<double>(sent) : 0.0;
}

std::optional<BitrateChange> BitrateController::on_tick(double wait_share, double loss, std::uint32_t configured) {
    if (wait_share > 0.25 || loss > 0.05) {
        good_ticks_ = 0;
        // A limit in force is the base of the next cut, so lasting strain compounds: 8000000 falls
        // to 6000000, then to 4500000.
        const std::uint32_t base = active_ ? std::min(configured, target_) : configured;
        const std::uint32_t lowered = std::max<std::uint32_t>((base / 4) * 3, kBitrateFloor);
        // The cut gives the rate already in force, as happens at the floor, so no change is
        // reported.
        if (active_ && lowered == target_) return std::nullopt;
        active_ = true;
        target_ = lowered;
        return BitrateChange{lowered, lowered};
    }
    if (!active_) return std::nullopt;
    // Only good ticks in a row count, since a strained tick resets the counter, and each raise
    // needs three new ones.
    if (++good_ticks_ < 3) return std::nullopt;
    good_ticks_ = 0;
    // One step up is about 15 %: 6000000, 6900000, 7935000, then 9125250, which passes a
    // configured 8000000 and ends the limit. The sum is 64-bit so that it cannot wrap before the
    // clamp.
    const std::uint64_t raised64 = static_cast<std::uint64_t>(target_) + (target_ / 100) * 15ull;
    const std::uint32_t raised =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(raised64, std::numeric_limits<std::uint32_t>::max()));
    active_ = raised < configured;
    target_ = raised;
    // When the limit ends, target is empty while value still holds the computed step, not the
    // configured rate.
    return BitrateChange{active_ ? std::optional<std::uint32_t>(raised) : std::nullopt, raised};
}

VideoStatsFigures compute_video_stats(const media::source::CaptureStats& before, const media::source::CaptureStats& now,
                                      base::Duration elapsed, std::uint64_t dropped, base::Duration rtt, std::uint64_t sent,
                                      std::uint64_t lost) {
    // At least 1 ms, so that two snapshots taken together do not divide by zero.
    const double t = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    const std::uint64_t frames = delta(before.frames_encoded, now.frames_encoded);
    VideoStatsFigures s;
    s.encoder = std::string(wire::cut_to_chars(now.encoder, 64));
    s.hardware = now.hardware;
    s.fps = clamp_round<std::uint16_t>(static_cast<double>(frames) / t);
    s.kbps = clamp_round<std::uint32_t>(static_cast<double>(delta(before.bytes_sent, now.bytes_sent)) * 8.0 / t / 1000.0);
    const std::uint64_t enc = delta(before.encode_time_us, now.encode_time_us);
    s.encode_us = frames == 0 ? 0
                              : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                    enc / frames, std::numeric_limits<std::uint32_t>::max()));
    const auto rtt_us = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
    s.rtt_us = rtt_us <= 0 ? 0
                           : static_cast<std::uint32_t>(std::min<std::int64_t>(
                                 rtt_us, std::numeric_limits<std::uint32_t>::max()));
    s.capture_fps = clamp_round<std::uint16_t>(static_cast<double>(delta(before.frames_captured, now.frames_captured)) / t);
    const std::uint64_t skipped = delta(before.chunks_dropped, now.chunks_dropped);
    // An unsigned sum smaller than one of its parts has wrapped, so it saturates instead.
    const std::uint64_t sum = skipped + dropped < skipped ? std::numeric_limits<std::uint64_t>::max() : skipped + dropped;
    s.skipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    if (sent >= 50) {
        const double permille = static_cast<double>(lost) * 1000.0 / static_cast<double>(sent);
        // Losses counted in a tick can exceed the packets sent in it, hence the cap at 1000. 3
        // lost of 120 gives 25.
        s.loss_permille = std::min<std::uint16_t>(clamp_round<std::uint16_t>(permille), 1000);
    }
    return s;
}

std::string format_bitrate_line(const BitrateChange& change, bool active, double wait_share, double loss) {
    const std::string value = active ? fmt::format("{} kbit/sn", change.value / 1000) : std::string("yok");
    return fmt::format("görüntü bit hızı sınırı: {} (bekleme payı %{:.0f}, kayıp %{:.1f})", value, wait_share * 100.0,
                       loss * 100.0);
}

std::string format_session_summary(const ConnectionFigures& c) {
    const double rtt_ms = std::chrono::duration<double, std::milli>(c.rtt).count();
    // A connection that has sent nothing shows 0 % instead of dividing by zero.
    const double pct = c.packets_sent == 0 ? 0.0
                                           : static_cast<double>(c.packets_lost) * 100.0 /
                                                 static_cast<double>(c.packets_sent);
    return fmt::format(
        "gidiş-dönüş {:.1f} ms, kayıp {}/{} paket (%{:.2f}), tıkanıklık {} kez, pencere {} KB, gönderilen {:.1f} MB",
        rtt_ms, c.packets_lost, c.packets_sent, pct, c.congestion_events, c.congestion_window / 1024,
        static_cast<double>(c.bytes_sent) / 1e6);
}

std::string format_video_minute_line(const VideoStatsFigures& s, const media::source::CaptureStats& cap,
                                     const std::string& summary) {
    return fmt::format(
        "oturum görüntüsü: {} kare/sn (hedef {}), {} kbit/sn (hedef {}), kodlayıcı {} ({}), kare başına {:.1f} ms; "
        "bağlantı: {}",
        s.fps, cap.fps, s.kbps, cap.bitrate / 1000, s.encoder, s.hardware ? "donanım" : "yazılım",
        static_cast<double>(s.encode_us) / 1000.0, summary);
}

}  // namespace ryn::host::session
