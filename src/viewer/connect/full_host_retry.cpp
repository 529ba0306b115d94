/*
 * Repeats a refused connect attempt as long as the host is merely full.
 */
#include "viewer/connect/full_host_retry.hpp"

namespace ryn::viewer::connect {

asio::awaitable<base::Result<ViewerSessionInfo, CommandError>> with_full_host_retries(EventSink& events, base::TaskClock& clock,
                                                                                     ConnectAttempt attempt) {
    for (int n = 1;; ++n) {
        auto result = co_await attempt();
        if (result || n >= kFullHostTries || !turned_away_as_full(result.error())) co_return result;
        emit_connect_progress(events, ConnectStep::retrying_full_host);
        // `n` is the attempt just refused, so the pause belongs to n + 1: 500 ms after the first,
        // 1 s after the second.
        co_await clock.sleep_for(full_host_pause(n + 1));
    }
}

}  // namespace ryn::viewer::connect
