#pragma once
// The application-side tasks of one viewer connection: the forwarding of the host's messages,
// cursor and statistics events, and the watcher that tidies up when the session ends. They run in
// the viewer state's task group and end on their own when the connection closes.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "viewer/cursor_cache.hpp"
#include "viewer/session/session.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer {

struct HostStatsSlot {
    std::mutex mutex;
    std::optional<session::HostVideoStats> stats;
};

// The application tasks of a connection.
asio::awaitable<void> watch_viewer_closed(ViewerState& state, std::string peer_text, std::string fingerprint_text,
                                          std::chrono::steady_clock::time_point started,
                                          base::WatchReceiver<session::ViewerSessionState> state_rx, std::string route_label,
                                          std::uint64_t session_id);
asio::awaitable<void> forward_session_events(ViewerState& state, std::shared_ptr<session::ViewerSession> session,
                                             std::shared_ptr<HostStatsSlot> stats,
                                             std::shared_ptr<CursorShapeCache> shapes, std::uint64_t session_id);
void emit_session_event(ViewerState& state, HostStatsSlot& stats, CursorShapeCache& shapes, std::uint64_t session_id,
                        const session::SessionEvent& event);
asio::awaitable<void> forward_cursor_positions(ViewerState& state, std::shared_ptr<session::ViewerSession> session,
                                               base::WatchReceiver<std::optional<session::CursorPosition>> cursor,
                                               std::uint64_t session_id);
asio::awaitable<void> forward_video_stats(ViewerState& state, std::shared_ptr<session::ViewerSession> session,
                                          std::shared_ptr<HostStatsSlot> stats, std::uint64_t session_id);
asio::awaitable<void> forward_file_events(ViewerState& state, std::string host_device_id,
                                          std::shared_ptr<session::ViewerSession> session);

}  // namespace ryn::viewer
