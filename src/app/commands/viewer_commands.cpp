/*
 * Carries out the front end's viewer requests against the shared ViewerState and answers with JSON
 * text, raw bytes or a command error. Connecting races the connect flow against a cancel signal
 * handed to the state, so a separate call can end it. Input, key-frame requests and video polls
 * work on whatever session is current at the call, and its absence is not an error.
 */
#include "app/commands/viewer_commands.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "base/await_tuple.hpp"
#include "viewer/connect/connect_flow.hpp"
#include "app/commands/front_end_events.hpp"
#include "app/commands/video_poll.hpp"
#include "viewer/session/session.hpp"

namespace ryn::app::commands {

using viewer::ViewerState;

namespace {

using base::kTuple;

// With RYN_FIRST_PICTURE_STEPS in the environment, the native steps of a session's first picture
// go to standard error as one line for the benchmarks, whose page and host share the wall clock:
// "first_picture_viewer record=MS handed=MS".
void print_first_picture_steps(const viewer::session::ViewerVideoCounters& counters) {
    // Read once, at the first call, and kept for the life of the process; setting the variable
    // later has no effect.
    static const bool wanted = std::getenv("RYN_FIRST_PICTURE_STEPS") != nullptr;
    if (!wanted) return;
    std::fprintf(stderr, "first_picture_viewer record=%lld handed=%lld\n",
                 static_cast<long long>(counters.first_record_ms.load()), static_cast<long long>(counters.first_handed_ms.load()));
    std::fflush(stderr);
}

}  // namespace

std::string write_viewer_session_info_json(const viewer::ViewerSessionInfo& info) {
    nlohmann::ordered_json j;
    j["session_id"] = info.session_id;
    j["host_name"] = info.host_name;
    j["host_device_id"] = info.host_device_id;
    j["host_fingerprint_display"] = info.host_fingerprint_display;
    j["host_fingerprint_hex"] = info.host_fingerprint_hex;
    j["addr"] = info.addr;
    j["route"] = info.route;
    j["via_internet"] = info.via_internet;
    j["remote_cursor"] = info.remote_cursor;
    // The video writer returns JSON text, so it is parsed back to nest as an object; storing the
    // text itself would give a quoted string. Without video the key stays, as null.
    if (info.video)
        j["video"] = nlohmann::ordered_json::parse(write_video_info_json(info.session_id, *info.video));
    else
        j["video"] = nullptr;
    // Invalid UTF-8 in a field is replaced; the default error handler would throw and lose the
    // whole answer.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<base::Result<std::string, CommandError>> viewer_connect(ViewerState& state, std::string target,
                                                                  std::optional<base::SecretBytes> pin_code,
                                                                  std::optional<std::string> accept_fingerprint) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    // Shared, so the callback stays valid however long the state keeps it. Room for one signal
    // keeps a cancel that comes before the receive starts.
    auto cancel = std::make_shared<Signal>(ex, 1);
    if (!state.begin_attempt([cancel] { cancel->try_send(asio::error_code{}, true); }))
        co_return base::Err{wire::new_command_error(
            "busy", "Zaten bir bağlantı denemesi sürüyor. Bitmesini bekleyin ya da iptal edin.")};
    // However the attempt ends (even when this task is abandoned), its connection and its mark go.
    struct AttemptMark {
        explicit AttemptMark(ViewerState& s) : state(s) {}
        ViewerState& state;
        // The pending connection goes before the mark: while the mark stands a second attempt is
        // refused, so this cannot clear a newer attempt's connection.
        ~AttemptMark() {
            state.clear_pending();
            state.end_attempt();
        }
    };
    // Made only after begin_attempt succeeded, so a refused call cannot end the attempt that is
    // running. The optional lets it be released early.
    std::optional<AttemptMark> mark(std::in_place, state);
    auto attempt = viewer::connect::connect_viewer(state, std::move(target), std::move(pin_code), std::move(accept_fingerprint));
    auto cancelled = cancel->async_receive(kTuple);
    // The first to finish cancels the other. Index 0 holds the connect result; index 1 means the
    // cancel signal won.
    auto r = co_await (std::move(attempt) || std::move(cancelled));
    // Released before the answer is built, on success as well, so the page can start another
    // attempt as soon as it has the answer.
    mark.reset();
    if (r.index() == 1) co_return base::Err{wire::new_command_error("cancelled", "Bağlantı iptal edildi.")};
    auto result = std::get<0>(std::move(r));
    if (!result) co_return base::Err{std::move(result).error()};
    co_return write_viewer_session_info_json(*result);
}

bool viewer_cancel_connect(ViewerState& state) { return state.cancel_attempt(); }

bool viewer_disconnect(ViewerState& state) { return viewer::close_active_viewer(state); }

asio::awaitable<base::Status<CommandError>> send_input_batch(ViewerState& state, std::vector<wire::InputEvent> events) {
    if (events.empty()) co_return base::ok;
    // Tested before the session lookup, so an oversized call is an error even with no session.
    if (events.size() > kMaxInputEventsPerCall)
        co_return base::Err{wire::new_command_error("invalid", "Tek seferde çok fazla fare/klavye olayı gönderildi.")};
    auto session = state.current_session();
    // No session: the events are dropped; a page still sending after the end sees no error.
    if (!session) co_return base::ok;
    if (events.size() <= wire::kMaxEventsPerBatch) {
        wire::ViewerControl message = wire::InputBatch{std::move(events)};
        auto st = co_await viewer::session::send_viewer_control(*session, std::move(message));
        if (!st) co_return base::Err{viewer::viewer_error_to_command_error(st.error())};
        co_return base::ok;
    }
    // In order, one message per 256 events, each send awaited before the next; the first failure
    // ends the command (what was sent stays sent).
    for (std::size_t begin = 0; begin < events.size(); begin += wire::kMaxEventsPerBatch) {
        // 600 events go out as 0 to 255, 256 to 511 and 512 to 599; min keeps the last piece
        // inside the vector.
        const std::size_t end = std::min(events.size(), begin + wire::kMaxEventsPerBatch);
        // Moves the events out of the large vector; the ranges do not overlap, so no moved-from
        // event is read again.
        std::vector<wire::InputEvent> piece(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(begin)),
                                                std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(end)));
        wire::ViewerControl message = wire::InputBatch{std::move(piece)};
        auto st = co_await viewer::session::send_viewer_control(*session, std::move(message));
        if (!st) co_return base::Err{viewer::viewer_error_to_command_error(st.error())};
    }
    co_return base::ok;
}

asio::awaitable<base::Status<CommandError>> viewer_request_keyframe(ViewerState& state) {
    auto session = state.current_session();
    if (!session) co_return base::ok;
    viewer::session::ControlFrame frame = viewer::session::request_keyframe_frame();
    if (!co_await viewer::session::send_encoded_control(*session, std::move(frame)))
        co_return base::Err{viewer::viewer_error_to_command_error(viewer::session::control_channel_closed())};
    co_return base::ok;
}

asio::awaitable<std::vector<std::uint8_t>> viewer_poll_video(ViewerState& state, std::chrono::nanoseconds wait) {
    auto session = state.current_session();
    if (!session || !session->frames) co_return std::vector<std::uint8_t>{};
    auto frames = co_await poll_video_frames(*session->frames, wait);
    // The order of the tests matters: note_first runs only with frames in hand, so an empty poll
    // cannot mark the first hand-over.
    if (!frames.empty() && session->video_counters && viewer::session::note_first(session->video_counters->first_handed_ms))
        print_first_picture_steps(*session->video_counters);
    co_return encode_video_poll_reply(frames);
}

}  // namespace ryn::app::commands
