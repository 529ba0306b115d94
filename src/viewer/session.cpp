/*
 * Starts a viewer session on an accepted connection and runs the coroutines behind it: the control
 * writer, the acceptor of host streams, the control loop, the video reader and the close watcher.
 * Commands reach the writer through one bounded channel, and video frames go from the reader into
 * a queue for the consumer. A shared slot keeps the first close reason found on this side, which
 * the watcher prefers over the transport's when it publishes the closed state. The coroutines are
 * detached; the session's destructor closes the connection and the event channels.
 */
#include "viewer/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>

#include "net/framing/framing.hpp"
#include "viewer/control_loop.hpp"
#include "viewer/link.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer {

namespace {
// A failed channel operation then yields an error code to test, where plain use_awaitable would
// throw.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

// ---- small pieces --------------------------------------------------------------------------------

void CloseReasonSlot::set_if_empty(std::string text) {
    std::lock_guard lock(mutex_);
    // The first reason wins: a later failure, often just a result of the first, does not replace
    // it.
    if (!text_) text_ = std::move(text);
}

std::optional<std::string> CloseReasonSlot::take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(text_);
    // Moving out of an optional leaves it engaged, so without the reset set_if_empty would still
    // see the slot as filled.
    text_.reset();
    return out;
}

CommandSender::CommandSender(std::shared_ptr<CommandChannel> channel) : channel_(channel), guard_(std::make_shared<Guard>()) {
    // Copies of a sender share this guard, so the channel closes when the last copy goes, not the
    // first.
    guard_->channel = std::move(channel);
}

CommandSender::Guard::~Guard() {
    // The last sender is gone: the writer ends and finishes the stream.
    if (channel) channel->close();
}

// Suspends while the channel is full, where try_send gives up at once. The coroutine refers to
// this sender without owning it, so the sender must outlive the await.
asio::awaitable<bool> CommandSender::send(ControlFrame frame) const {
    if (!channel_ || !channel_->is_open()) co_return false;
    auto [ec] = co_await channel_->async_send(asio::error_code{}, std::move(frame), kTuple);
    co_return !ec;
}

bool CommandSender::try_send(ControlFrame frame) const {
    if (!channel_ || !channel_->is_open()) return false;
    return channel_->try_send(asio::error_code{}, std::move(frame));
}

// Never blocks the caller. The pointer to the transfers must not be null; an absent or closed
// channel drops the event.
void post_file_event(const std::shared_ptr<ViewerFileTransfers>& files, FileEvent event) {
    auto ch = files->events;
    if (!ch || !ch->is_open()) return;
    // Passed as an lvalue on purpose: if the channel is full, the event is still whole for the
    // waiting send below.
    if (ch->try_send(asio::error_code{}, event)) return;
    // The coroutine shares ownership of the channel, so the wait for room stays valid even if the
    // transfers object goes first.
    asio::co_spawn(
        ch->get_executor(),
        [ch, event = std::move(event)]() mutable -> asio::awaitable<void> {
            (void)co_await ch->async_send(asio::error_code{}, std::move(event), kTuple);
        },
        asio::detached);
}

ViewerSession::~ViewerSession() {
    // Coroutines hold the connection by shared pointer, so dropping this one would not end it; the
    // explicit close does.
    if (connection) connection->close(protocol::close_code::kEnded, protocol::close_reason::kViewerClosed);
    if (events) events->close();
    if (file_events) file_events->close();
}

const ControlFrame& request_keyframe_frame() {
    static const ControlFrame frame = [] {
        // The message is fixed, so its frame is built by hand: four length bytes giving 16, then
        // 0x6F, the CBOR head of a 15-byte text (0x60 + 15), then the 15 letters.
        ControlFrame f{0, 0, 0, 16, 0x6F};
        for (char c : std::string_view("RequestKeyframe")) f.push_back(static_cast<std::uint8_t>(c));
        return f;
    }();
    return frame;
}

void request_keyframe_throttled(const CommandSender& commands,
                                std::optional<std::chrono::steady_clock::time_point>& last_request,
                                std::chrono::steady_clock::time_point now) {
    // Allows one request a second, and treats a time before the last request as too soon. With the
    // last one at 10.0 s, 10.9 s is skipped and 11.0 s goes through.
    if (last_request && (now < *last_request || now - *last_request < std::chrono::seconds(1))) return;
    // The time moves on only when the frame was queued, so a full channel does not use up the
    // second.
    if (commands.try_send(request_keyframe_frame())) last_request = now;
}

asio::awaitable<bool> send_encoded_control(const ViewerSession& session, ControlFrame frame) {
    co_return co_await session.commands.send(std::move(frame));
}

TransportError control_channel_closed() { return TransportError::closed("bağlantı kapalı"); }

CommandError file_error_to_command_error(const TransportError& error) {
    using K = protocol::TransportErrorKind;
    // The code names the error's kind in every case; only the sentence differs. A closed
    // connection gets a fixed sentence, the kinds grouped above it show the error's own text, and
    // the rest use the display form.
    std::string kind(protocol::transport_error_code(error));
    switch (error.kind()) {
        case K::Io:
        case K::Protocol:
        case K::Timeout:
        case K::Unexpected: return new_command_error(kind, error.text());
        case K::Closed: return new_command_error(kind, "Bağlantı kesildi.");
        default: return new_command_error(kind, protocol::transport_error_display(error));
    }
}

// ---- the control-stream writer ---------------------------------------------------------------------

asio::awaitable<void> write_control_messages(std::shared_ptr<CommandChannel> channel,
                                             std::unique_ptr<stream::SendStream> send,
                                             std::function<void()> on_failure) {
    // This loop is the stream's one writer, so frames go out whole and in the order they were
    // queued.
    for (;;) {
        auto [ec, frame] = co_await channel->async_receive(kTuple);
        if (ec) break;  // every sender gone (or the session ended)
        auto st = co_await send->write_all(frame);
        if (!st) {
            // The host stopped the control stream (or the connection went): nothing more can be
            // sent, so a connection that is still up is closed rather than left half-dead.
            if (on_failure && st.error().kind != stream::StreamFailure::connection_lost) on_failure();
            break;
        }
    }
    // After a write failure senders may still exist; closing makes their next send fail instead of
    // filling a queue that is no longer read.
    channel->close();
    // Only the QUIC stream type has a finish to call; for another kind of SendStream the cast
    // gives null and the step is skipped.
    if (auto* q = dynamic_cast<quic::SendStream*>(send.get())) (void)q->finish();
}

// ---- the video reader ------------------------------------------------------------------------------

namespace {

}  // namespace

// True means this stream is over, whether it ended, broke off or announced too large a frame, and
// the next one may be read. False means the frames' consumer is gone and reading should stop
// altogether.
asio::awaitable<bool> read_video_stream(stream::RecvStream& stream, const CommandSender& commands,
                                        ViewerVideoCounters& counters, VideoFrameQueue& queue,
                                        std::optional<std::chrono::steady_clock::time_point>& last_request,
                                        const SessionClock& clock) {
    bool awaiting_key = false;
    for (;;) {
        std::array<std::uint8_t, 5> header{};
        if (!co_await framing::read_exact_frame_bytes(stream, header)) co_return true;
        // The length comes most significant byte first, and the lowest bit of the fifth byte marks
        // a key frame: 00 00 01 2C 01 announces a key frame of 300 bytes.
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | header[3];
        const bool key = (header[4] & 1) != 0;
        // Tested before any payload is read. The rest of the stream is given up, because without
        // reading the payload the next header cannot be found.
        if (length > kMaxVideoFrameBytes) co_return true;
        auto payload = co_await framing::read_frame_payload(stream, length);
        if (!payload) co_return true;
        counters.frames_received.fetch_add(1, std::memory_order_relaxed);
        counters.bytes_received.fetch_add(length, std::memory_order_relaxed);
        // A frame that is not a key frame builds on earlier ones, so after a drop the following
        // ones are discarded until a key frame is queued. They still count as received.
        if (awaiting_key && !key) {
            counters.frames_dropped.fetch_add(1, std::memory_order_relaxed);
            // Asked again on each discarded frame, in case an earlier request was not queued or
            // brought no key frame; the throttle keeps this to one a second.
            request_keyframe_throttled(commands, last_request, clock.now());
            continue;
        }
        auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload));
        switch (queue.try_push(ReceivedVideoFrame{std::move(data), key})) {
            case VideoFrameQueue::Offer::consumer_gone: co_return false;
            case VideoFrameQueue::Offer::full:
                counters.frames_dropped.fetch_add(1, std::memory_order_relaxed);
                // Set even when the dropped frame was itself a key frame, since the frames after
                // it depend on it.
                awaiting_key = true;
                request_keyframe_throttled(commands, last_request, clock.now());
                break;
            case VideoFrameQueue::Offer::queued: awaiting_key = false; break;
        }
    }
}

asio::awaitable<void> read_video_frames(CommandSender commands, quic::ConnectionPtr connection,
                                        std::shared_ptr<ViewerVideoCounters> counters,
                                        std::shared_ptr<VideoFrameQueue> queue, SessionClock clock) {
    // Lives outside the loop so that the one-second limit carries over from one stream to the
    // next.
    std::optional<std::chrono::steady_clock::time_point> last_request;
    for (;;) {
        auto next = co_await connection->accept_uni();
        if (!next) co_return;
        quic::RecvStream s = std::move(*next);
        // Streams are read one after another: the next is accepted only once this one is over.
        if (!co_await read_video_stream(s, commands, *counters, *queue, last_request, clock)) co_return;
    }
}

// ---- session start -----------------------------------------------------------------------------------

namespace {

asio::awaitable<void> accept_host_streams(quic::ConnectionPtr connection, std::weak_ptr<ViewerFileTransfers> weak) {
    for (;;) {
        auto next = co_await connection->accept_bi();
        if (!next) co_return;
        // Locked afresh for each stream and released at the end of the turn, so waiting for
        // streams does not keep the transfer state alive. With no state or no handler, both
        // directions of the stream are refused.
        auto files = weak.lock();
        if (files && files->handle_host_stream) {
            files->handle_host_stream(std::move(*next));
        } else {
            (void)next->recv.stop(0);
            (void)next->send.reset(0);
        }
    }
}

asio::awaitable<void> watch_viewer_connection_close(quic::ConnectionPtr connection,
                                                    std::shared_ptr<CloseReasonSlot> slot,
                                                    WatchSender<ViewerSessionState> state) {
    auto reason = co_await connection->closed();
    std::string text;
    // Read only after the connection has closed, so code that closes it with a reason of its own
    // must fill the slot first.
    if (auto own = slot->take())
        text = std::move(*own);
    else
        text = session_close_text(reason);
    state.send(ViewerSessionState{ViewerSessionState::Kind::closed, std::move(text)});
    state.release();
}

}  // namespace

// The coroutines started here hold the parts they need, never the session itself. Releasing the
// last handle therefore runs its destructor, which closes the connection.
std::shared_ptr<ViewerSession> start_viewer_session(asio::any_io_executor ex, identity::PeerIdentity peer,
                                                    AcceptedHello ack, ConnectRoute route,
                                                    quic::ConnectionPtr connection, quic::EndpointPtr endpoint,
                                                    quic::SendStream control_send, quic::RecvStream control_recv,
                                                    SessionOptions options) {
    // 1. the close-reason slot
    auto slot = std::make_shared<CloseReasonSlot>();
    // Weak, so that the callbacks given to the writer and the control loop do not keep the
    // connection alive; once it is gone the call does nothing.
    auto close_conn = [weak = std::weak_ptr<quic::Connection>(connection)](std::uint64_t code, std::string_view why) {
        if (auto c = weak.lock()) c->close(code, why);
    };
    auto conn_open = [weak = std::weak_ptr<quic::Connection>(connection)] {
        auto c = weak.lock();
        return c && !c->close_reason().has_value();
    };

    // 2-3. control stream priority and its one writer
    control_send.set_priority(2);
    auto command_channel = std::make_shared<CommandChannel>(ex, kCommandChannelCapacity);
    // One copy goes to the video reader and this one ends up in the session. The writer holds only
    // the channel, so it does not count as a sender and cannot keep its own queue open.
    CommandSender commands(command_channel);
    asio::co_spawn(ex,
                   write_control_messages(command_channel, std::make_unique<quic::SendStream>(std::move(control_send)),
                                          [slot, close_conn, conn_open] {
                                              // On a connection that has already closed, the slot
                                              // is left alone so that the real close reason is
                                              // shown.
                                              if (!conn_open()) return;
                                              // Stored before the close, because the watcher takes
                                              // the slot once the connection has closed.
                                              slot->set_if_empty(std::string(kControlStreamLostText));
                                              close_conn(protocol::close_code::kEnded,
                                                         protocol::close_reason::kSessionOver);
                                          }),
                   asio::detached);

    // 4. file transfer state and the host's file streams
    auto file_events = std::make_shared<FileEventChannel>(ex, kFileEventCapacity);
    auto files = std::make_shared<ViewerFileTransfers>();
    files->connection = connection;
    files->events = file_events;
    // A profile folder "data" gives "Downloads" inside "data"; without one, or with an empty one,
    // the download folder keeps its initial value.
    if (options.profile_folder && !options.profile_folder->empty())
        files->download_folder = (std::filesystem::path(*options.profile_folder) / "Downloads").string();
    asio::co_spawn(ex, accept_host_streams(connection, files), asio::detached);

    // 5. session events, cursor cell and the control loop
    auto events = std::make_shared<SessionEventChannel>(ex, kSessionEventCapacity);
    auto [cursor_tx, cursor_rx] = make_watch<std::optional<CursorPosition>>(std::nullopt);
    // The lowest feature bit is read here, and the host name below, because the acknowledgement is
    // moved into the session at the end.
    const bool cursor_flag = (ack.features & 1u) != 0;
    // The loop gets plain pointers to the stream and the cursor sender held in this lambda's
    // captures. They stay valid because co_spawn keeps the lambda until its coroutine ends.
    asio::co_spawn(
        ex,
        [recv = std::move(control_recv), slot, close_conn, conn_open, cursor_tx = std::move(cursor_tx), files, events,
         cursor_flag, decode = options.decode]() mutable -> asio::awaitable<void> {
            ControlLoopContext ctx;
            ctx.recv = &recv;
            ctx.slot = slot;
            ctx.connection = ConnectionControl{close_conn, conn_open};
            ctx.cursor = &cursor_tx;
            ctx.files = files;
            ctx.events = events;
            ctx.cursor_flag = cursor_flag;
            ctx.decode = decode;
            co_await run_viewer_control_loop(std::move(ctx));
        },
        asio::detached);

    // 6. frame queue and the video reader
    auto queue = std::make_shared<VideoFrameQueue>();
    auto counters = std::make_shared<ViewerVideoCounters>();
    asio::co_spawn(ex, read_video_frames(commands, connection, counters, queue, options.clock), asio::detached);

    // 7. session state and the close watcher
    auto [state_tx, state_rx] =
        make_watch<ViewerSessionState>(ViewerSessionState{ViewerSessionState::Kind::open, ack.host_name});
    asio::co_spawn(ex, watch_viewer_connection_close(connection, slot, std::move(state_tx)), asio::detached);

    // 8. the handle
    auto session = std::make_shared<ViewerSession>(std::move(cursor_rx), std::move(state_rx));
    session->peer = std::move(peer);
    session->ack = std::move(ack);
    // The coroutines and the transfer state took their own copies of the connection above, so the
    // local pointer can be moved only now.
    session->connection = std::move(connection);
    session->commands = std::move(commands);
    session->files = std::move(files);
    session->video_counters = std::move(counters);
    session->endpoint = std::move(endpoint);
    session->frames = std::make_shared<VideoFrameReceiver>(std::move(queue));
    session->events = std::move(events);
    session->file_events = std::move(file_events);
    session->route = route;
    return session;
}

}  // namespace ryn::viewer
