#pragma once
// Time as the host's bookkeeping sees it: monotonic instants, nanosecond durations, and a clock
// that tests replace so that lock-outs of minutes and hours can be walked through instantly.

#include <chrono>
#include <functional>

namespace ryn::base {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

// Reads the monotonic clock. Empty means the real steady clock.
using NowFn = std::function<Instant()>;

inline Instant read_clock(const NowFn& now) { return now ? now() : SteadyClock::now(); }

// t + d in the clock's own unit.
inline Instant plus(Instant t, Duration d) { return t + std::chrono::duration_cast<Instant::duration>(d); }

// now - then, or zero when `then` lies ahead of now.
inline Duration age_of(Instant then, Instant now) {
    return now > then ? std::chrono::duration_cast<Duration>(now - then) : Duration::zero();
}

// a * k without wrapping: saturates at the largest duration.
inline Duration saturating_mul(Duration a, std::uint64_t k) {
    if (a.count() <= 0 || k == 0) return Duration::zero();
    const auto max = Duration::max().count();
    if (static_cast<std::uint64_t>(a.count()) > static_cast<std::uint64_t>(max) / k) return Duration::max();
    return Duration(a.count() * static_cast<Duration::rep>(k));
}

// now + d, or nothing representable: returns false when the sum would overflow.
inline bool checked_add(Instant now, Duration d, Instant& out) {
    const auto base = now.time_since_epoch().count();
    if (d.count() > 0 && base > Instant::duration::max().count() - d.count()) return false;
    out = now + std::chrono::duration_cast<Instant::duration>(d);
    return true;
}

}  // namespace ryn::base
