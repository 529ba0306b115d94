/*
 * Builds a session around an open connection and provides its outgoing control path. The tasks
 * share the connection, the close-reason slot and the command channel, and each gets copies of the
 * pointers it needs, never the session object. Control messages are encoded, queued on the command
 * channel and written by the one task that owns the send stream. Host messages come back through
 * the control loop into the event channel and the cursor cell, while video goes through the frame
 * queue. Destroying the session closes the connection and both event channels.
 */
#include "viewer/session/session.hpp"

#include <asio/system_executor.hpp>

#include <filesystem>

#include "files/viewer/host_streams.hpp"

#include "viewer/session/control_loop.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer::session {

// The constructor fills only the two watch receivers, so the pointers are checked here in case a
// session is destroyed before the rest is assigned.
ViewerSession::~ViewerSession() {
    if (connection) connection->close(wire::close_code::kEnded, wire::close_reason::kViewerClosed);
    if (events) events->close();
    if (file_events) file_events->close();
}

// Takes the frame as it is; encoding and its errors belong to send_viewer_control.
asio::awaitable<bool> send_encoded_control(const ViewerSession& session, ControlFrame frame) {
    co_return co_await session.commands.send(std::move(frame));
}

asio::awaitable<base::Status<wire::TransportError>> send_viewer_control(const ViewerSession& session,
                                                                      wire::ViewerControl message) {
    auto encoded = encode_session_control(message);
    if (!encoded) co_return base::Err{std::move(encoded).error()};
    ControlFrame frame = std::move(*encoded);
    // Success means that the frame was queued for the writer, not that the host has received it.
    if (!co_await send_encoded_control(session, std::move(frame))) co_return base::Err{control_channel_closed()};
    co_return base::ok;
}


std::shared_ptr<ViewerSession> start_viewer_session(asio::any_io_executor ex, identity::PeerIdentity peer,
                                                    AcceptedHello ack, ConnectRoute route,
                                                    net::quic::ConnectionPtr connection, net::quic::EndpointPtr endpoint,
                                                    net::quic::SendStream control_send, net::quic::RecvStream control_recv,
                                                    SessionOptions options) {
    auto tasks = options.tasks ? options.tasks : std::make_shared<base::TaskGroup>();
    // The close-reason slot: the first reason written is the one the user reads.
    auto slot = std::make_shared<CloseReasonSlot>();
    // Both callbacks hold the connection weakly, so a task that keeps them does not keep it alive.
    // Once it is gone, closing does nothing and the open check answers false.
    auto close_conn = [weak = std::weak_ptr<net::quic::Connection>(connection)](std::uint64_t code, std::string_view why) {
        if (auto c = weak.lock()) c->close(code, why);
    };
    auto conn_open = [weak = std::weak_ptr<net::quic::Connection>(connection)] {
        auto c = weak.lock();
        return c && !c->close_reason().has_value();
    };

    // The control stream goes first on the link; one writer owns it.
    control_send.set_priority(2);
    auto command_channel = std::make_shared<CommandChannel>(ex, kCommandChannelCapacity);
    CommandSender commands(command_channel);
    tasks->spawn(ex, write_control_messages(command_channel, std::make_unique<net::quic::SendStream>(std::move(control_send)),
                                            [slot, close_conn, conn_open] {
                                                // A connection that has already ended keeps its own
                                                // reason; the lost-stream text is only for one that
                                                // is still open.
                                                if (!conn_open()) return;
                                                // Written before the close, so that a task woken by
                                                // the close already finds a reason in the slot.
                                                slot->set_if_empty(std::string(kControlStreamLostText));
                                                close_conn(wire::close_code::kEnded,
                                                           wire::close_reason::kSessionOver);
                                            }));

    // File-transfer state and the streams the host opens.
    files::viewer::ViewerFiles::Config file_config;
    file_config.connection = connection;
    file_config.executor = ex;
    file_config.services.blocking = asio::system_executor();
    file_config.services.runner = std::move(options.file_runner);
    file_config.services.clock = options.file_clock ? options.file_clock : base::real_task_clock();
    file_config.on_done = std::move(options.on_file_done);
    file_config.tasks = tasks;
    // A folder of /p gives /p/Downloads. An empty one counts as absent, since joining it would
    // give a path relative to the working directory.
    if (options.profile_folder && !options.profile_folder->empty())
        file_config.downloads_dir = (std::filesystem::path(*options.profile_folder) / "Downloads").string();
    auto files = std::make_shared<ViewerFileTransfers>(std::move(file_config));
    auto file_events = files->events();
    tasks->spawn(ex, files::viewer::accept_host_streams(files));

    // Session events, the cursor cell and the control loop.
    auto events = std::make_shared<SessionEventChannel>(ex, kSessionEventCapacity);
    auto [cursor_tx, cursor_rx] = base::make_watch<std::optional<CursorPosition>>(std::nullopt);
    // Bit 0 of the negotiated features: 3 gives true, 2 gives false. Read here because ack is
    // moved into the session further down.
    const bool cursor_flag = (ack.features & 1u) != 0;
    tasks->spawn(
        ex,
        [recv = std::move(control_recv), slot, close_conn, conn_open, cursor_tx = std::move(cursor_tx), files, events,
         cursor_flag, decode = options.decode]() mutable -> asio::awaitable<void> {
            ControlLoopContext ctx;
            // The loop gets plain pointers to the captured stream and cursor sender, so this
            // lambda's captures must live until the awaited loop has returned.
            ctx.recv = &recv;
            ctx.slot = slot;
            ctx.connection = ConnectionControl{close_conn, conn_open};
            ctx.cursor = &cursor_tx;
            ctx.files = files;
            ctx.events = events;
            ctx.cursor_flag = cursor_flag;
            ctx.decode = decode;
            co_await run_viewer_control_loop(std::move(ctx));
        });

    // The frame queue and the video reader.
    auto queue = std::make_shared<VideoFrameQueue>();
    auto counters = std::make_shared<ViewerVideoCounters>();
    // The reader gets the queue itself, not the receiver that the session will hold, so it does
    // not keep the consuming end alive.
    tasks->spawn(ex, read_video_frames(commands, connection, counters, queue, options.clock));

    // The session state and the close watcher.
    auto [state_tx, state_rx] =
        base::make_watch<ViewerSessionState>(ViewerSessionState{ViewerSessionState::Kind::open, ack.host_name});
    tasks->spawn(ex, watch_viewer_connection_close(connection, slot, std::move(state_tx)));

    // The moves into the session come after the last spawn. The tasks were given copies of these
    // pointers, and moving one earlier would leave a later task with an empty one.
    auto session = std::make_shared<ViewerSession>(std::move(cursor_rx), std::move(state_rx));
    session->peer = std::move(peer);
    session->ack = std::move(ack);
    session->connection = std::move(connection);
    session->commands = std::move(commands);
    session->files = std::move(files);
    session->video_counters = std::move(counters);
    session->endpoint = std::move(endpoint);
    // When the last reference to this receiver goes, the queue loses its consumer and the video
    // reader ends at the next frame it offers.
    session->frames = std::make_shared<VideoFrameReceiver>(std::move(queue));
    session->events = std::move(events);
    session->file_events = std::move(file_events);
    session->route = route;
    session->tasks = std::move(tasks);
    return session;
}

}  // namespace ryn::viewer::session
