#pragma once
// One running viewer session on the transport side: the channels and cells that live as long as
// the session, the five tasks that serve it, and the one way control messages leave the viewer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "identity/fingerprint.hpp"
#include "wire/records.hpp"
#include "wire/transport_error.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/stream.hpp"
#include "viewer/command_error.hpp"
#include "viewer/events.hpp"
#include "viewer/frame_queue.hpp"
#include "base/watch.hpp"

namespace ryn::viewer {

using protocol::TransportError;

inline constexpr std::size_t kMaxControlPayload = 262'144;
inline constexpr std::size_t kCommandChannelCapacity = 64;
inline constexpr std::size_t kSessionEventCapacity = 32;
inline constexpr std::size_t kFileEventCapacity = 64;

// ---- what the host told the viewer, as the application tasks see it -----------------------------

using HostVideoStats = protocol::VideoStats;

namespace session_event {
struct VideoStart { VideoInfoView info; };
struct VideoStop {};
struct InputStatus { bool ok = true; std::string reason; };
struct VideoStats { HostVideoStats stats; };
struct CursorShape {
    std::uint32_t id = 0;
    std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
    std::vector<std::uint8_t> rle;
    std::uint16_t scale_pct = 100;
};
// Messages the control loop or the file code already acted on (HelloAck, Denied, Bye, file answers).
struct Other { std::string name; };
// The control loop has ended: nothing follows (the channel itself stays readable until empty).
struct End {};
}  // namespace session_event

using SessionEvent = std::variant<session_event::VideoStart, session_event::VideoStop, session_event::InputStatus,
                                  session_event::VideoStats, session_event::CursorShape, session_event::Other,
                                  session_event::End>;

// A host message as the control loop needs it: the ones it acts on itself, and those it passes on.
namespace host_message {
struct Bye { std::string reason; };
struct FilePutAccept { std::uint32_t id = 0; bool accepted = false; };
struct FileError { std::uint32_t id = 0; std::string message; };
struct CursorPos { float x = 0, y = 0; bool visible = false; std::uint32_t shape = 0; };
}  // namespace host_message

using HostMessage = std::variant<SessionEvent, host_message::Bye, host_message::FilePutAccept,
                                 host_message::FileError, host_message::CursorPos>;

// Decodes one frame payload; nothing for a payload that is no host message.
using HostMessageDecoder = std::function<std::optional<HostMessage>(std::span<const std::uint8_t>)>;

using CursorPosition = protocol::CursorPos;

struct ViewerSessionState {
    enum class Kind { open, closed };
    Kind kind = Kind::open;
    std::string text;  // open: the host name; closed: why it ended
};

struct ViewerVideoCounters {
    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> frames_dropped{0};
};

// First text written wins; the close watcher takes it.
class CloseReasonSlot {
public:
    void set_if_empty(std::string text);
    std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

// ---- channels -----------------------------------------------------------------------------------

using ControlFrame = std::vector<std::uint8_t>;
using CommandChannel = asio::experimental::concurrent_channel<void(asio::error_code, ControlFrame)>;
using SessionEventChannel = asio::experimental::concurrent_channel<void(asio::error_code, SessionEvent)>;

// A sending end of the command channel; when the last one goes, the writer finishes the stream.
class CommandSender {
public:
    CommandSender() = default;
    explicit CommandSender(std::shared_ptr<CommandChannel> channel);
    CommandSender(const CommandSender&) = default;
    CommandSender& operator=(const CommandSender&) = default;

    // Queues a frame, waiting while 64 are queued. False when the writer has ended.
    asio::awaitable<bool> send(ControlFrame frame) const;
    // Queues without waiting. False when full or closed.
    bool try_send(ControlFrame frame) const;

private:
    struct Guard {
        Guard() = default;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        std::shared_ptr<CommandChannel> channel;
    };
    std::shared_ptr<CommandChannel> channel_;
    std::shared_ptr<Guard> guard_;
};

// ---- file transfers (the parts the session itself touches) --------------------------------------

struct FileEvent {
    std::uint32_t id = 0;
    bool up = false;
    bool ok = false;
    std::string name;
    std::string msg;
};
using FileEventChannel = asio::experimental::concurrent_channel<void(asio::error_code, FileEvent)>;

struct ViewerFileTransfers {
    struct Offer { std::string name; };
    struct Download { std::string name; };
    struct Transfer { std::string name; std::shared_ptr<WatchSender<bool>> cancel; bool upload = false; };
    using UploadAnswer = std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, std::string)>>;

    quic::ConnectionPtr connection;
    std::shared_ptr<FileEventChannel> events;
    std::mutex folder_mutex;
    std::optional<std::string> download_folder;

    std::mutex mutex;  // guards the tables
    std::map<std::uint32_t, Offer> offers;
    std::map<std::uint32_t, Download> downloads;
    std::map<std::uint32_t, Transfer> transfers;
    std::map<std::uint32_t, UploadAnswer> upload_answers;

    // The upload task of file transfer, started when the host accepts an offer. Not set until
    // file transfer is built; an accepted offer then only moves into the running table.
    std::function<void(std::shared_ptr<ViewerFileTransfers>, std::uint32_t, Offer, WatchReceiver<bool>, UploadAnswer)>
        start_upload;
    // Handles one file stream opened by the host; absent: the stream is refused.
    std::function<void(quic::BiStream)> handle_host_stream;
};

// Never blocks: queues at once when there is room, else a task waits for room; dropped when closed.
void post_file_event(const std::shared_ptr<ViewerFileTransfers>& files, FileEvent event);

// ---- the session handle -------------------------------------------------------------------------

struct AcceptedHello {
    std::uint16_t version = 0;
    std::string host_name;              // cleaned
    std::optional<VideoInfoView> video;  // only a plausible one
    std::uint32_t features = 0;          // negotiated: host's AND ours
};

struct SessionClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

struct ViewerSession {
    identity::PeerIdentity peer;
    AcceptedHello ack;
    quic::ConnectionPtr connection;
    CommandSender commands;
    WatchReceiver<std::optional<CursorPosition>> cursor;
    std::shared_ptr<ViewerFileTransfers> files;
    WatchReceiver<ViewerSessionState> state;
    std::shared_ptr<ViewerVideoCounters> video_counters;
    quic::EndpointPtr endpoint;
    std::shared_ptr<VideoFrameReceiver> frames;
    std::shared_ptr<SessionEventChannel> events;  // one consumer: the session-event task
    std::shared_ptr<FileEventChannel> file_events;
    ConnectRoute route = ConnectRoute::direct;

    ViewerSession(WatchReceiver<std::optional<CursorPosition>> c, WatchReceiver<ViewerSessionState> s)
        : cursor(std::move(c)), state(std::move(s)) {}
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;
    // Whoever lets go of the session last, the host is told the viewer closed it.
    ~ViewerSession();
};

struct SessionOptions {
    SessionClock clock;
    // Where downloads go when the application knows no better ("Downloads" in the profile folder).
    std::optional<std::string> profile_folder;
    // Reads the host's control messages; the protocol's decoder unless a test gives another.
    HostMessageDecoder decode;
};

// Builds the session and spawns its five tasks on `executor`. Cannot fail.
std::shared_ptr<ViewerSession> start_viewer_session(asio::any_io_executor executor, identity::PeerIdentity peer,
                                                    AcceptedHello ack, ConnectRoute route,
                                                    quic::ConnectionPtr connection, quic::EndpointPtr endpoint,
                                                    quic::SendStream control_send, quic::RecvStream control_recv,
                                                    SessionOptions options = {});

// Queues one encoded control frame for the control stream, waiting while 64 are queued; false once
// the writer has ended (the caller reports control_channel_closed()).
asio::awaitable<bool> send_encoded_control(const ViewerSession& session, ControlFrame frame);
// "closed" with "bağlantı kapalı".
TransportError control_channel_closed();

CommandError file_error_to_command_error(const TransportError& error);

// The 20 bytes of a framed RequestKeyframe.
const ControlFrame& request_keyframe_frame();

// Offers a key-frame request at most once per whole second (counting only requests that were queued).
void request_keyframe_throttled(const CommandSender& commands,
                                std::optional<std::chrono::steady_clock::time_point>& last_request,
                                std::chrono::steady_clock::time_point now);

// Tasks (exposed for tests).
asio::awaitable<void> write_control_messages(std::shared_ptr<CommandChannel> channel,
                                             std::unique_ptr<stream::SendStream> send,
                                             std::function<void()> finish);
asio::awaitable<void> read_video_frames(CommandSender commands, quic::ConnectionPtr connection,
                                        std::shared_ptr<ViewerVideoCounters> counters,
                                        std::shared_ptr<VideoFrameQueue> queue, SessionClock clock);
// Serves one video stream until it ends or breaks; false when the queue's consumer is gone.
asio::awaitable<bool> read_video_stream(stream::RecvStream& stream, const CommandSender& commands,
                                        ViewerVideoCounters& counters, VideoFrameQueue& queue,
                                        std::optional<std::chrono::steady_clock::time_point>& last_request,
                                        const SessionClock& clock);

}  // namespace ryn::viewer
