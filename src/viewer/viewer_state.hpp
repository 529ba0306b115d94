#pragma once
// The viewer's share of the application state: at most one open connection, the connection of the
// attempt in progress, the one-attempt-at-a-time mark with its cancel signal, the session counter,
// and the task group every viewer task runs in. Each lock is held only to take, put or clear.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/host_time.hpp"
#include "base/task_group.hpp"
#include "net/quic/connection.hpp"
#include "viewer/command_error.hpp"
#include "viewer/cursor_cache.hpp"
#include "viewer/events.hpp"
#include "viewer/session/session.hpp"
#include "viewer/viewer_host.hpp"

namespace ryn::viewer {

struct ViewerSessionInfo {
    std::optional<session::VideoInfoView> video;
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

struct ViewerConnection {
    ViewerSessionInfo info;
    std::shared_ptr<session::ViewerSession> session;
    std::shared_ptr<CursorShapeCache> cursor_shapes;
    std::uint64_t session_id = 0;
};

// Deadlines, periods and the clock of the viewer's work (tests shorten them).
struct ViewerOptions {
    base::NowFn clock;
    std::chrono::nanoseconds stats_period{std::chrono::seconds(1)};
    std::chrono::nanoseconds log_period{std::chrono::seconds(60)};
    std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(10)};
    std::chrono::nanoseconds learn_key_timeout{std::chrono::seconds(5)};
    std::chrono::nanoseconds answer_timeout{std::chrono::seconds(75)};
    std::chrono::nanoseconds resolve_timeout{std::chrono::seconds(5)};
    // After the connection closes, file events still arriving are passed on while each follows
    // the last within the gap and all within the limit.
    std::chrono::nanoseconds file_event_gap{std::chrono::milliseconds(750)};
    std::chrono::nanoseconds file_event_drain{std::chrono::seconds(3)};
    // Folder whose "Downloads" subfolder receives files when the application knows none.
    std::optional<std::string> profile_folder;
};

class ViewerState {
public:
    explicit ViewerState(ViewerHost& host, ViewerOptions options = {});
    ViewerState(const ViewerState&) = delete;
    ViewerState& operator=(const ViewerState&) = delete;
    // Whoever owns the state awaits shutdown() first; nothing of the viewer may run any more.
    ~ViewerState();

    ViewerHost& host() { return host_; }
    // Set before the first attempt; read by every attempt and task.
    ViewerOptions& options() { return options_; }
    const ViewerOptions& options() const { return options_; }

    // ---- the open connection
    // Stores `connection`; the record it replaces is released after the lock.
    void publish(ViewerConnection connection);
    // Takes the open connection out (nothing when none was open).
    std::optional<ViewerConnection> take_connection();
    // Takes it out only while it is the session `session_id`.
    std::optional<ViewerConnection> take_connection_of(std::uint64_t session_id);
    std::shared_ptr<session::ViewerSession> current_session() const;
    std::optional<std::uint64_t> current_session_id() const;
    std::optional<ViewerSessionInfo> current_session_info() const;
    std::shared_ptr<CursorShapeCache> current_cursor_shapes() const;

    // ---- the connection of the attempt in progress
    void set_pending(net::quic::ConnectionPtr connection);
    void clear_pending();
    net::quic::ConnectionPtr take_pending();

    // ---- one attempt at a time
    // Marks an attempt as running with its cancel signal; false when one already runs. Whoever
    // began it calls end_attempt() when it is over, whatever way it ended.
    bool begin_attempt(std::function<void()> cancel);
    void end_attempt();
    // Raises the running attempt's cancel signal and closes its pending connection with 14
    // "iptal edildi"; false when no attempt runs.
    bool cancel_attempt();
    bool attempt_running();
    // Whether the user cancelled the running attempt (set by cancel_attempt(), cleared when the
    // next attempt begins): what the attempt meets after that is the cancel's doing.
    bool attempt_cancelled();

    // Read and advanced once per started session; the value read is the session id.
    std::uint64_t next_session_id();

    // Every viewer task (session transport tasks, application tasks, helpers of an attempt).
    const std::shared_ptr<base::TaskGroup>& tasks() const { return tasks_; }

    // Cancels the attempt in progress and waits until it is over, closes the open connection and
    // waits until every viewer task has ended. Only then may what the tasks use (this state, the
    // host services, the runtime) be destroyed.
    asio::awaitable<void> shutdown();

private:
    ViewerHost& host_;
    ViewerOptions options_;

    mutable std::mutex slot_mutex_;
    std::optional<ViewerConnection> slot_;

    std::mutex pending_mutex_;
    net::quic::ConnectionPtr pending_;

    using AttemptEnded = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    std::mutex attempt_mutex_;
    bool attempt_running_ = false;
    bool attempt_cancelled_ = false;
    std::function<void()> cancel_attempt_;
    std::shared_ptr<AttemptEnded> attempt_ended_;

    std::atomic<std::uint64_t> session_counter_{1};
    std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>();
};

// Takes the open connection out and closes it with 0 "viewer kapatti"; false when none was open.
bool close_active_viewer(ViewerState& state);

// One line for audit rows: the user message, and " · " and the detail for rendezvous errors.
std::string viewer_error_text(const wire::TransportError& error);
CommandError viewer_error_to_command_error(const wire::TransportError& error);

}  // namespace ryn::viewer
