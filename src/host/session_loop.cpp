#include "host/session_loop.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>
#include <asio/this_coro.hpp>

#include <malloc.h>

#include "host/session_quic.hpp"
#include "net/framing/framing.hpp"
#include "base/log.hpp"
#include "host/session/video_sender.hpp"
#include "files/host/session_requests.hpp"
#include "wire/viewer_control.hpp"
#include "wire/close_codes.hpp"
#include "base/task_fault.hpp"

namespace ryn::host {

namespace {

// The session's companion tasks. When the session ends they are cancelled together and joined:
// the session does not return before the last of them has ended.
class SessionTasks {
public:
    explicit SessionTasks(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    SessionTasks(const SessionTasks&) = delete;
    SessionTasks& operator=(const SessionTasks&) = delete;

    void spawn(asio::awaitable<void> task) {
        // The completion handler keeps the signal alive as long as the task may still use its slot.
        auto signal = std::make_shared<asio::cancellation_signal>();
        signals_.push_back(signal);
        running_->modify([](std::size_t& n) { ++n; });
        asio::co_spawn(ex_, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [signal, running = running_, report = base::report_task_faults()](
                                                                        std::exception_ptr e) {
                           report(e);
                           running->modify([](std::size_t& n) { --n; });
                       }));
    }
    // Asks every task to stop at its next wait.
    void cancel_all() {
        for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
    }
    // Returns once every task has ended.
    asio::awaitable<void> join() {
        co_await running_->wait_for([](std::size_t n) { return n == 0; });
        signals_.clear();
    }
    // Nothing is emitted here. A session that ended normally has joined its tasks; one whose frame
    // is destroyed unfinished (its executor shut down) shares that fate with its tasks, whose
    // waits may already be gone, so touching them would be a use after free.
    ~SessionTasks() = default;

private:
    asio::any_io_executor ex_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
    std::shared_ptr<base::WatchCell<std::size_t>> running_ = base::WatchCell<std::size_t>::create(0);
};

SessionEndReason from_close(const std::optional<net::quic::CloseReason>& reason) {
    if (!reason) return SessionEndReason::viewer;
    switch (reason->kind) {
        case net::quic::CloseKind::application: return SessionEndReason::viewer;
        case net::quic::CloseKind::local: return SessionEndReason::stopped;
        default: return SessionEndReason::lost;
    }
}

}  // namespace

asio::awaitable<SessionEndReason> run_session(net::quic::ConnectionPtr connection, net::quic::SendStream control_send,
                                              net::quic::RecvStream control_recv, std::shared_ptr<HostShared> shared,
                                              std::shared_ptr<ActiveSession> session,
                                              std::optional<media::source::VideoInfo> video, std::uint32_t features) {
    using namespace std::chrono_literals;
    auto& clock = shared->clock();
    const HostConfig& config = shared->config();
    auto video_source = config.video;

    control_send.set_priority(2);
    auto writer = std::make_shared<QuicControlWriter>(std::move(control_send));
    auto link = std::make_shared<QuicSessionLink>(connection);

    std::shared_ptr<media::source::VideoSource> cursor_source;
    if ((features & 1u) && video_source && video) {
        video_source->set_separate_cursor(true);
        cursor_source = video_source;
    }

    SessionTasks tasks(co_await asio::this_coro::executor);
    if (video_source && video) {
        auto counters = std::make_shared<session::VideoSendCounters>();
        session->video_counters = counters;
        session::VideoSenderDeps deps{video_source, link, writer, counters, shared->clock_ptr()};
        tasks.spawn(session::send_video_stream(std::move(deps), *video));
        if (cursor_source) tasks.spawn(session::forward_cursor(cursor_source, writer, shared->clock_ptr()));
        tasks.spawn(session::adapt_video_bitrate(video_source, link, writer, counters, shared->clock_ptr()));
    } else {
        tasks.spawn(session::log_session_periodically(link, shared->clock_ptr()));
    }
    if (config.input_status) tasks.spawn(session::forward_input_status(config.input_status, writer, shared->clock_ptr()));
    // File requests: answered here while sharing is off, handed to the file service while it is
    // on, whose upload streams are taken for the whole session.
    // Refusals past the session's few refusal streams go on the control stream, in order with
    // the other answers.
    files::host::ControlAnswer control_answer = [writer](wire::HostControl message) -> asio::awaitable<bool> {
        co_return co_await writer->write(message);
    };
    files::host::SessionFileRequests file_requests(config.files, connection, shared->clock_ptr(),
                                                   co_await asio::this_coro::executor, std::move(control_answer));
    if (file_requests.sharing_on()) tasks.spawn(file_requests.accept_upload_streams());

    session::RemoteInputFilter filter(clock.now());
    bool input_unavailable_sent = false;
    std::optional<base::Instant> last_keyframe_request;
    bool bye_received = false;
    bool protocol_error = false;

    for (;;) {
        auto frame = co_await net::framing::read_frame(control_recv, wire::kControlMaxPayload);
        if (!frame) {
            protocol_error = frame.error().kind() == wire::TransportErrorKind::Protocol;
            break;
        }
        auto message = wire::decode_viewer_control(*frame);
        if (!message) continue;  // undecodable frames are skipped without an answer
        bool end = false;
        if (auto* batch = std::get_if<wire::InputBatch>(&*message)) {
            auto forward = filter.admit(std::move(batch->events), clock.now());
            if (!forward.empty() && config.input_tx) {
                if (!co_await session::send_to_input_sink(*config.input_tx, std::move(forward)) &&
                    !input_unavailable_sent) {
                    input_unavailable_sent = true;
                    const std::string unavailable = "unavailable";
                    co_await writer->input_status(false, unavailable);
                }
            }
        } else if (std::holds_alternative<wire::Bye>(*message)) {
            bye_received = true;
            end = true;
        } else if (std::holds_alternative<wire::RequestKeyframe>(*message)) {
            const base::Instant now = clock.now();
            if (!last_keyframe_request || base::age_of(*last_keyframe_request, now) >= 250ms) {
                last_keyframe_request = now;
                if (video_source) video_source->request_key_frame();
            }
        }
        std::optional<wire::HostControl> file_answer;
        if (auto* list = std::get_if<wire::FileListReq>(&*message)) {
            file_answer = file_requests.handle(*list);
        } else if (auto* get = std::get_if<wire::FileGet>(&*message)) {
            file_answer = file_requests.handle(*get);
        } else if (auto* offer = std::get_if<wire::FilePutOffer>(&*message)) {
            file_answer = file_requests.handle(*offer);
        } else if (auto* cancel = std::get_if<wire::FileCancel>(&*message)) {
            file_answer = file_requests.handle(*cancel);
        }
        // Its outcome is not looked at: a broken connection shows on the next read.
        if (file_answer) (void)co_await writer->write(*file_answer);
        // Hello after the handshake is left unanswered.
        if (end) break;
    }

    tasks.cancel_all();
    if (config.input_tx) {
        auto releases = filter.take_releases();
        co_await session::send_releases(*config.input_tx, std::move(releases), clock);
    }

    SessionEndReason reason;
    if (auto stored = session->take_end_reason()) reason = *stored;
    else if (bye_received) reason = SessionEndReason::viewer;
    else if (protocol_error) reason = SessionEndReason::bad_data;
    else reason = from_close(connection->close_reason());

    if (video_source) video_source->set_target_bitrate(std::nullopt);
    if (cursor_source) {
        cursor_source->set_separate_cursor(false);
        cursor_source.reset();
    }
    if (base::telemetry_enabled()) base::log_telemetry("oturum bitti: " + session::format_session_summary(connection_figures(*connection)));
    connection->close(protocol_error ? wire::close_code::kProtocolError : wire::close_code::kEnded,
                      wire::close_reason::kSessionEnded);
    // With the connection closed, a task still inside a write finds it failed and ends too.
    co_await tasks.join();
    // What the session's requests left freed stays with the allocator for the next burst unless
    // it is handed back; that takes a while with a large heap, so not on the runtime's threads.
    asio::post(asio::system_executor(), [] { ::malloc_trim(0); });
    co_return reason;
}

}  // namespace ryn::host
