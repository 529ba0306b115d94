#pragma once
// What the viewer needs of the application around it, and the application-side tasks of one
// viewer connection: the connection record, its state events, the forwarding of the host's
// messages, cursor and statistics events, and the watcher that tidies up when the session ends.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "identity/device_identity.hpp"
#include "identity/known_hosts.hpp"
#include "net/quic/connection.hpp"
#include "viewer/session/session.hpp"
#include "viewer/command_error.hpp"
#include "viewer/cursor_cache.hpp"
#include "viewer/events.hpp"
#include "viewer/stats.hpp"

namespace ryn::viewer {

struct AuditRow {
    std::string tip;
    std::string yon;
    std::optional<std::string> karsi;
    std::optional<std::string> parmak_izi;
    std::string detay;
};

// The application's services as the viewer uses them. The shell implements this; tests record.
class ViewerHost {
public:
    virtual ~ViewerHost() = default;
    virtual EventSink& events() = 0;
    virtual void audit_insert(const AuditRow& row) = 0;           // never fails the caller
    virtual identity::SettingsAccess& settings() = 0;            // known hosts, save, log lines
    virtual std::string viewer_name() = 0;                       // the setting, may be empty
    virtual const identity::DeviceIdentity& device_identity() = 0;
    virtual std::optional<std::string> downloads_folder() = 0;   // found at start-up
    virtual asio::any_io_executor executor() = 0;                // the asynchronous runtime
    // Runs blocking work off the runtime's threads and resumes when it is done.
    virtual asio::awaitable<void> run_blocking(std::function<void()> work) = 0;
};

struct ViewerSessionInfo {
    std::optional<VideoInfoView> video;
    std::string host_name;
    std::string host_device_id;
    std::string host_fingerprint_display;
    std::string host_fingerprint_hex;
    std::string addr;
    std::string route;
    std::uint64_t session_id = 0;
    bool via_internet = false;
    bool remote_cursor = false;
};
// {"session_id","host_name","host_device_id","host_fingerprint_display","host_fingerprint_hex",
//  "addr","route","via_internet","remote_cursor","video"}
std::string write_viewer_session_info_json(const ViewerSessionInfo& info);

struct HostStatsSlot {
    std::mutex mutex;
    std::optional<HostVideoStats> stats;
};

struct ViewerConnection {
    ViewerSessionInfo info;
    std::shared_ptr<ViewerSession> session;
    std::shared_ptr<CursorShapeCache> cursor_shapes;
    std::uint64_t session_id = 0;
};

// The viewer's share of the application state: at most one open connection, the connection of
// the attempt in progress, and the session counter. Locks are held only to take or put.
struct ViewerState {
    explicit ViewerState(ViewerHost& h) : host(h) {}
    ViewerHost& host;

    std::mutex slot_mutex;
    std::optional<ViewerConnection> slot;

    std::mutex pending_mutex;
    quic::ConnectionPtr pending;

    std::atomic<std::uint64_t> session_counter{1};

    // The attempt in progress (one at a time) and its cancel signal.
    std::mutex attempt_mutex;
    bool attempt_running = false;
    std::function<void()> cancel_attempt;

    SessionClock clock;
    std::chrono::nanoseconds stats_period{std::chrono::seconds(1)};
    std::chrono::nanoseconds log_period{std::chrono::seconds(60)};
    // Deadlines of an attempt (tests shorten them).
    std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(10)};
    std::chrono::nanoseconds learn_key_timeout{std::chrono::seconds(5)};
    std::chrono::nanoseconds answer_timeout{std::chrono::seconds(75)};
    std::chrono::nanoseconds resolve_timeout{std::chrono::seconds(5)};
    // Folder whose "Downloads" subfolder receives files when the application knows none.
    std::optional<std::string> profile_folder;
};

// Takes the open connection out and closes it with 0 "viewer kapatti"; false when none was open.
bool close_active_viewer(ViewerState& state);

// One line for audit rows: the user message, and " · " and the detail for rendezvous errors.
std::string viewer_error_text(const protocol::TransportError& error);
CommandError viewer_error_to_command_error(const protocol::TransportError& error);

// The application tasks of a connection.
asio::awaitable<void> watch_viewer_closed(ViewerState& state, std::string peer_text, std::string fingerprint_text,
                                          std::chrono::steady_clock::time_point started,
                                          WatchReceiver<ViewerSessionState> state_rx, std::string route_label,
                                          std::uint64_t session_id);
asio::awaitable<void> forward_session_events(ViewerState& state, std::shared_ptr<ViewerSession> session,
                                             std::shared_ptr<HostStatsSlot> stats,
                                             std::shared_ptr<CursorShapeCache> shapes, std::uint64_t session_id);
void emit_session_event(ViewerState& state, HostStatsSlot& stats, CursorShapeCache& shapes, std::uint64_t session_id,
                        const SessionEvent& event);
asio::awaitable<void> forward_cursor_positions(ViewerState& state, std::shared_ptr<ViewerSession> session,
                                               WatchReceiver<std::optional<CursorPosition>> cursor,
                                               std::uint64_t session_id);
asio::awaitable<void> forward_video_stats(ViewerState& state, std::shared_ptr<ViewerSession> session,
                                          std::shared_ptr<HostStatsSlot> stats, std::uint64_t session_id);
asio::awaitable<void> forward_file_events(ViewerState& state, std::string host_device_id,
                                          std::shared_ptr<ViewerSession> session);

}  // namespace ryn::viewer
