/*
 * Detects a quiet host by comparing each counter snapshot with the last one that differed: a
 * change restarts the clock, and without one the elapsed time is held against the limit.
 */
#include "viewer/host_silence.hpp"

namespace ryn::viewer {

HostSilence::HostSilence(const StatsSnapshot& start, base::Instant now, base::Duration limit)
    : frames_(start.frames_received), packets_(start.packets_received), last_heard_(now), limit_(limit) {}

bool HostSilence::observe(const StatsSnapshot& current, base::Instant now) {
    // Tests for a difference, not growth, so a counter that restarts also counts as news.
    if (current.frames_received != frames_ || current.packets_received != packets_) {
        frames_ = current.frames_received;
        packets_ = current.packets_received;
        last_heard_ = now;
        return false;
    }
    return base::age_of(last_heard_, now) >= limit_;
}

}  // namespace ryn::viewer
