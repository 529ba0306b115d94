#pragma once
// One running viewer session on the transport side: the channels and cells that live as long as
// the session, the five tasks that serve it, and the one way control messages leave the viewer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/host_time.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "base/watch.hpp"
#include "identity/fingerprint.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/stream.hpp"
#include "wire/transport_error.hpp"
#include "wire/viewer_control.hpp"
#include "viewer/session/close_watch.hpp"
#include "viewer/session/command_channel.hpp"
#include "viewer/session/file_transfers.hpp"
#include "viewer/session/frame_queue.hpp"
#include "viewer/session/host_messages.hpp"
#include "viewer/session/session_info.hpp"
#include "viewer/session/video_reader.hpp"

namespace ryn::viewer::session {

using wire::TransportError;

inline constexpr std::size_t kMaxControlPayload = 262'144;
inline constexpr std::size_t kSessionEventCapacity = 32;

using SessionEventChannel = asio::experimental::concurrent_channel<void(asio::error_code, SessionEvent)>;

struct AcceptedHello {
    std::uint16_t version = 0;
    std::string host_name;              // cleaned
    std::optional<VideoInfoView> video;  // only a plausible one
    std::uint32_t features = 0;          // negotiated: host's AND ours
};

struct ViewerSession {
    identity::PeerIdentity peer;
    AcceptedHello ack;
    net::quic::ConnectionPtr connection;
    CommandSender commands;
    base::WatchReceiver<std::optional<CursorPosition>> cursor;
    std::shared_ptr<ViewerFileTransfers> files;
    base::WatchReceiver<ViewerSessionState> state;
    std::shared_ptr<ViewerVideoCounters> video_counters;
    net::quic::EndpointPtr endpoint;
    std::shared_ptr<VideoFrameReceiver> frames;
    std::shared_ptr<SessionEventChannel> events;  // one consumer: the session-event task
    std::shared_ptr<FileEventChannel> file_events;
    ConnectRoute route = ConnectRoute::direct;
    // The group the session's tasks run in; whoever lets the session's objects go joins it first.
    std::shared_ptr<base::TaskGroup> tasks;

    ViewerSession(base::WatchReceiver<std::optional<CursorPosition>> c, base::WatchReceiver<ViewerSessionState> s)
        : cursor(std::move(c)), state(std::move(s)) {}
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;
    // Whoever lets go of the session last, the host is told the viewer closed it.
    ~ViewerSession();
};

struct SessionOptions {
    base::NowFn clock;
    // Where downloads go when the application knows no better ("Downloads" in the profile folder).
    std::optional<std::string> profile_folder;
    // Reads the host's control messages; the protocol's decoder unless a test gives another.
    HostMessageDecoder decode;
    // The group the session's tasks join, so that their owner can wait for them all to end; when
    // absent the session gets a group of its own (ViewerSession::tasks).
    std::shared_ptr<base::TaskGroup> tasks;
    // File transfer: blocking file work (the application's runner; a small pool of asio's own
    // when absent), the clock of its deadlines (the steady clock when absent), and what to do
    // with each finished or failed transfer the moment it is reported (its audit row).
    files::BlockingRunner file_runner;
    std::shared_ptr<base::TaskClock> file_clock;
    std::function<void(const files::viewer::DoneEvent&)> on_file_done;
};

// Builds the session and spawns its five tasks on `executor`. Cannot fail.
std::shared_ptr<ViewerSession> start_viewer_session(asio::any_io_executor executor, identity::PeerIdentity peer,
                                                    AcceptedHello ack, ConnectRoute route,
                                                    net::quic::ConnectionPtr connection, net::quic::EndpointPtr endpoint,
                                                    net::quic::SendStream control_send, net::quic::RecvStream control_recv,
                                                    SessionOptions options = {});

// Queues one encoded control frame for the control stream, waiting while 64 are queued; false once
// the writer has ended (the caller reports control_channel_closed()).
asio::awaitable<bool> send_encoded_control(const ViewerSession& session, ControlFrame frame);

// Encodes (payload at most 256 KiB) and queues one message for the control stream. Encoding
// errors come back unchanged and nothing is queued; "closed" "bağlantı kapalı" once the writer ended.
asio::awaitable<base::Status<wire::TransportError>> send_viewer_control(const ViewerSession& session,
                                                                      wire::ViewerControl message);

}  // namespace ryn::viewer::session
