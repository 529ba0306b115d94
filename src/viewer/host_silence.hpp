#pragma once
// Whether the host has gone quiet: no picture and no packet of any kind has come from it for a
// while. A host whose screen stands still sends no pictures but still its statistics every second
// and the answers to this side's keep-alives, so only a host that stopped answering (killed, cut
// off) is silent; the connection itself waits for its idle time-out before it gives up.

#include <cstdint>

#include "base/host_time.hpp"
#include "viewer/stats.hpp"

namespace ryn::viewer {

// How long nothing may arrive before the session says the host is not answering.
inline constexpr base::Duration kHostSilentAfter = std::chrono::seconds(2);

class HostSilence {
public:
    HostSilence(const StatsSnapshot& start, base::Instant now, base::Duration limit = kHostSilentAfter);

    // Takes the session's counters at `now`; true while nothing has arrived for at least the limit.
    bool observe(const StatsSnapshot& current, base::Instant now);

private:
    std::uint64_t frames_;
    std::uint64_t packets_;
    base::Instant last_heard_;
    base::Duration limit_;
};

}  // namespace ryn::viewer
