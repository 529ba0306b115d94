#include "viewer/connect/session_start.hpp"

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <functional>

#include "viewer/connect/host_identity.hpp"
#include "viewer/session_tasks.hpp"
#include "base/gcc_false_alarm.hpp"

namespace ryn::viewer::connect {
namespace {

ViewerSessionInfo describe_session(const RouteResult& route, const session::AcceptedHello& ack, std::uint64_t session_id) {
    ViewerSessionInfo info;
    info.video = ack.video;
    info.host_name = ack.host_name;
    info.host_device_id = route.host.peer.device_id;
    info.host_fingerprint_display = route.host.peer.fingerprint_display;
    info.host_fingerprint_hex = route.host.peer.fingerprint_hex;
    info.addr = format_socket_addr(route.reached_addr);
    info.route = std::string(session::route_label(route.host.route));
    info.session_id = session_id;
    info.via_internet = route.via_internet;
    info.remote_cursor = (ack.features & 1u) != 0;
    return info;
}

// The application's tasks of one session, in the viewer's task group. They end on their own when
// the connection closes.
void spawn_session_tasks(ViewerState& state, const asio::any_io_executor& ex, const std::shared_ptr<session::ViewerSession>& session,
                         const std::shared_ptr<CursorShapeCache>& shapes, const ViewerSessionInfo& info,
                         session::ConnectRoute route) {
    auto& tasks = *state.tasks();
    const auto& peer = session->peer;
    const auto started = base::read_clock(state.options().clock);
    tasks.spawn(ex, watch_viewer_closed(state, peer.device_id, peer.fingerprint_display, started, session->state,
                                        route_label_for_close(info.via_internet, route), info.session_id));
    auto stats = std::make_shared<HostStatsSlot>();
    tasks.spawn(ex, forward_video_stats(state, session, stats, info.session_id));
    tasks.spawn(ex, forward_session_events(state, session, stats, shapes, info.session_id));
    tasks.spawn(ex, forward_cursor_positions(state, session, session->cursor, info.session_id));
    tasks.spawn(ex, forward_file_events(state, peer.device_id, session));
}

// Publishes the connection; when the session already closed meanwhile, takes it back out (only
// while it is still this session's) and answers with its close text.
base::Result<ViewerSessionInfo, CommandError> publish_connection(ViewerState& state, ViewerConnection connection) {
    auto session = connection.session;
    const auto info = connection.info;
    state.publish(std::move(connection));
    auto now_state = session->state.borrow();
    if (now_state.kind == session::ViewerSessionState::Kind::open) {
        (void)emit_viewer_state(state.host().events(),
                                ViewerStateEvent{"connected", std::nullopt, info.session_id, info.route});
        return info;
    }
    RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")  // g++ 12 takes the destroyed optional's members for unset (GCC bug 80635)
    state.take_connection_of(info.session_id).reset();
    RYN_GCC_FALSE_ALARM_END
    return base::Err{new_command_error("closed", now_state.text)};
}

}  // namespace

std::string route_label_for_close(bool via_internet, session::ConnectRoute route) {
    if (!via_internet) return "";
    switch (route) {
        case session::ConnectRoute::relay: return "internet üzerinden · aktarıcı ile · ";
        case session::ConnectRoute::local: return "cihaz numarasıyla · aynı yerel ağ · ";
        case session::ConnectRoute::direct: break;
    }
    return "internet üzerinden · doğrudan · ";
}

asio::awaitable<base::Result<ViewerSessionInfo, CommandError>> start_connected_session(ViewerState& state, RouteResult route,
                                                                                 ControlStream control,
                                                                                 session::AcceptedHello ack) {
    // The session's tasks run on one strand of their own, as a host's session does: the runtime
    // has several threads, and the races between a task's parts (a transfer's write against its
    // cancel flag, a read against its deadline) hand each other's cancellation across threads
    // unless they take turns.
    asio::any_io_executor ex = asio::make_strand(co_await asio::this_coro::executor);
    session::SessionOptions so;
    so.clock = state.options().clock;
    so.profile_folder = state.options().profile_folder;
    so.decode = session::decode_host_message;
    so.tasks = state.tasks();
    so.file_runner = [&state](std::function<void()> work) { return state.host().run_blocking(std::move(work)); };
    // Each finished or failed transfer is audited when it is reported, whether or not its event
    // ever reaches the front end.
    so.on_file_done = [&state, karsi = route.host.peer.device_id](const files::viewer::DoneEvent& done) {
        const auto row = session::file_audit_row(done);
        state.host().audit_insert(AuditRow{row.tip, "viewer", karsi, std::nullopt, row.detay});
    };
    auto session = session::start_viewer_session(ex, route.host.peer, ack, route.host.route, route.host.connection,
                                        route.host.endpoint, std::move(control.send), std::move(*control.recv),
                                        std::move(so));
    route.host.connection.reset();
    route.host.endpoint.reset();
    state.clear_pending();

    const ViewerSessionInfo info = describe_session(route, ack, state.next_session_id());
    const session::ConnectRoute host_route = route.host.route;
    // The host is known at once; the audit row and the settings file are written beside the
    // session, not before it: their outcome does not decide the connect, and on a busy disk their
    // flushes take longer than the host takes to send its first picture, which the page only asks
    // for once the connect answers.
    remember_connected_host(state, ReachedHost{route.host.peer.fingerprint, route.reached_addr, ack.host_name, route.via_internet},
                            host_route);
    state.tasks()->spawn(ex, [&state, info, host_route]() -> asio::awaitable<void> {
        std::function<void()> record = [&state, info, host_route] { record_viewer_connected(state, info, host_route); };
        co_await state.host().run_blocking(std::move(record));
    });

    if (auto dl = state.host().downloads_folder()) session->files->set_downloads_dir(*dl);
    auto shapes = std::make_shared<CursorShapeCache>();
    spawn_session_tasks(state, ex, session, shapes, info, host_route);
    co_return publish_connection(state, ViewerConnection{info, session, shapes, info.session_id});
}

}  // namespace ryn::viewer::connect
