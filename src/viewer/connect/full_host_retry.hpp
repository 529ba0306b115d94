#pragma once
// A host whose places for new connections are all taken turns an attempt away with "Biraz sonra
// tekrar deneyin", and under a flood of strangers a later attempt stands a fresh chance. So the
// viewer tries again by itself, a few times with a short growing pause, saying so, before it shows
// the failure as it came.

#include <asio/awaitable.hpp>

#include <functional>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "viewer/command_error.hpp"
#include "viewer/events.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer::connect {

// Attempts in all, the first included.
inline constexpr int kFullHostTries = 3;

// The pause before attempt `next` (the second, the third): half a second, then a second.
inline base::Duration full_host_pause(int next) {
    return next <= 2 ? base::Duration(std::chrono::milliseconds(500)) : base::Duration(std::chrono::seconds(1));
}

// Whether the host turned the attempt away as too busy to take it now.
inline bool turned_away_as_full(const CommandError& error) { return error.kind == "too_many"; }

using ConnectAttempt = std::function<asio::awaitable<base::Result<ViewerSessionInfo, CommandError>>()>;

// Runs `attempt`; while a full host turns it away and attempts are left, tells the front end that
// it tries again, waits the pause on `clock` and runs it again. Any other outcome, or the last
// refusal, is the result.
asio::awaitable<base::Result<ViewerSessionInfo, CommandError>> with_full_host_retries(EventSink& events, base::TaskClock& clock,
                                                                                     ConnectAttempt attempt);

}  // namespace ryn::viewer::connect
