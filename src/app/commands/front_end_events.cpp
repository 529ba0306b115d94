/*
 * Turns each typed viewer event into an event name and a JSON text. FrontEndEventSink::emit calls
 * front_end_event, which visits the variant, picks the name and calls the matching writer; the
 * pair then goes to the emitter. file_event_json uses a plain json, which sorts its keys, while
 * the other writers use ordered_json, where the order of the assignments is the order of the
 * output. An absent optional value is written as null, except saved_as, whose key is left out.
 */
#include "app/commands/front_end_events.hpp"

#include "app/commands/command_call.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

namespace ryn::app::commands {
namespace {

// Writes an absent value as null, so that the key is there either way.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string connect_progress_json(viewer::ConnectStep step, std::optional<viewer::session::ConnectRoute> route) {
    nlohmann::ordered_json j;
    j["step"] = viewer::connect_step_text(step);
    // A route that comes with another step is ignored, and a reached step without a route still
    // gets null.
    if (step == viewer::ConnectStep::reached && route)
        j["route"] = viewer::session::route_label(*route);
    else
        j["route"] = nullptr;
    j["message"] = viewer::connect_step_message(step);
    return dump_json(j);
}

std::string viewer_state_json(const viewer::ViewerStateEvent& event) {
    nlohmann::ordered_json j;
    j["state"] = event.state;
    j["reason"] = event.reason ? nlohmann::ordered_json(*event.reason) : nlohmann::ordered_json(nullptr);
    j["session_id"] = event.session_id;
    j["route"] = event.route ? nlohmann::ordered_json(*event.route) : nlohmann::ordered_json(nullptr);
    return dump_json(j);
}

std::string write_video_info_json(std::uint64_t session_id, const viewer::session::VideoInfoView& info) {
    nlohmann::ordered_json j;
    j["width"] = info.width;
    j["height"] = info.height;
    j["fps"] = info.fps;
    j["session_id"] = session_id;
    return dump_json(j);
}

std::string video_stop_json(std::uint64_t session_id) {
    nlohmann::ordered_json j;
    j["session_id"] = session_id;
    return dump_json(j);
}

std::string input_status_json(std::uint64_t session_id, const viewer::InputStatusView& view) {
    nlohmann::ordered_json j;
    j["session_id"] = session_id;
    j["ok"] = view.ok;
    j["reason"] = view.reason ? nlohmann::ordered_json(*view.reason) : nlohmann::ordered_json(nullptr);
    j["message"] = view.message;
    return dump_json(j);
}

std::string write_cursor_position_json(const viewer::CursorPositionView& pos) {
    nlohmann::ordered_json j;
    j["session_id"] = pos.session_id;
    j["x"] = float_for_json(pos.x);
    j["y"] = float_for_json(pos.y);
    j["visible"] = pos.visible;
    j["shape"] = pos.shape;
    return dump_json(j);
}

std::string video_stats_json(const viewer::VideoStatsPayload& p) {
    nlohmann::ordered_json j;
    j["session_id"] = p.session_id;
    j["fps"] = p.fps;
    j["kbps"] = p.kbps;
    j["rtt_ms"] = p.rtt_ms;
    j["dropped"] = p.dropped;
    j["encoder"] = opt(p.encoder);
    j["hardware"] = opt(p.hardware);
    j["encode_ms"] = opt(p.encode_ms);
    j["dropped_recent"] = p.dropped_recent;
    j["loss_pct"] = opt(p.loss_pct);
    j["capture_fps"] = opt(p.capture_fps);
    j["host_skipped"] = opt(p.host_skipped);
    j["host_silent"] = p.host_silent;
    return dump_json(j);
}

std::string write_cursor_shape_json(const viewer::CachedCursorShape& shape) {
    nlohmann::ordered_json j;
    j["session_id"] = shape.session_id;
    j["id"] = shape.id;
    j["width"] = shape.width;
    j["height"] = shape.height;
    j["hot_x"] = shape.hot_x;
    j["hot_y"] = shape.hot_y;
    j["scale"] = float_for_json(shape.scale);
    j["rgba"] = shape.rgba;
    return dump_json(j);
}

std::string file_event_json(const viewer::FileEventView& view) {
    // A plain json object keeps its keys sorted, which is the order the front end reads.
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            nlohmann::json j;
            if constexpr (std::is_same_v<T, files::viewer::ProgressEvent>) {
                j["tip"] = "progress";
                j["id"] = e.id;
                j["up"] = e.up;
                j["bytes"] = e.bytes;
                j["total"] = e.total;
                // The progress event itself is not the source of this name: it comes from the view
                // around the event, which is why the visitor captures its surroundings.
                j["name"] = view.progress_name;
            } else if constexpr (std::is_same_v<T, files::viewer::ListEvent>) {
                j["tip"] = "list";
                j["path"] = e.path;
                j["entries"] = nlohmann::json::array();
                // Holds the same four entry fields as write_listing_json but is built separately,
                // so a field added there does not show up here. The sorted keys come out as
                // is_dir, modified, name, size.
                for (const auto& entry : e.entries) {
                    nlohmann::json item;
                    item["name"] = entry.name;
                    item["is_dir"] = entry.is_dir;
                    item["size"] = entry.size;
                    item["modified"] = entry.modified ? nlohmann::json(*entry.modified) : nlohmann::json(nullptr);
                    j["entries"].push_back(std::move(item));
                }
            } else {
                // Stops the build when the variant gains an alternative that has no branch above,
                // instead of letting it be taken for an outcome.
                static_assert(std::is_same_v<T, files::viewer::DoneEvent>);
                j["tip"] = "done";
                j["id"] = e.id;
                j["up"] = e.up;
                j["ok"] = e.ok;
                j["name"] = e.name;
                j["msg"] = e.msg ? nlohmann::json(*e.msg) : nlohmann::json(nullptr);
                // Left out when unset, unlike msg, which turns into null. Its place after ok comes
                // from the sorting and not from the order of these lines.
                if (e.saved_as) j["saved_as"] = *e.saved_as;
            }
            return dump_json(j);
        },
        view.event);
}

// Goes through text: to_chars gives the fewest digits that identify the float, and strtod reads
// them as the double nearest to that decimal. Widening 0.1f directly gives 0.10000000149011612;
// here the text is "0.1", and the double read from it prints as 0.1 again.
double float_for_json(float value) {
    char buf[64];
    // to_chars writes no terminator, but strtod needs one, so it is put at res.ptr. The shortest
    // text of a float is far below 64 characters, which leaves room for it.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    *res.ptr = '\0';
    return std::strtod(buf, nullptr);
}

// Pairs each alternative with its name and its writer at compile time. The name is a view of a
// constant that lives as long as the program, while the payload is a string the result owns.
FrontEndEvent front_end_event(const viewer::ViewerEvent& event) {
    return std::visit(
        [](const auto& e) -> FrontEndEvent {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, viewer::ConnectProgress>) {
                return {event_name::connect_progress, connect_progress_json(e.step, e.route)};
            } else if constexpr (std::is_same_v<T, viewer::ViewerStateEvent>) {
                return {event_name::viewer_state, viewer_state_json(e)};
            } else if constexpr (std::is_same_v<T, viewer::VideoInfoEvent>) {
                return {event_name::video_info, write_video_info_json(e.session_id, e.info)};
            } else if constexpr (std::is_same_v<T, viewer::VideoStopEvent>) {
                return {event_name::video_stop, video_stop_json(e.session_id)};
            } else if constexpr (std::is_same_v<T, viewer::InputStatusEvent>) {
                return {event_name::input_status, input_status_json(e.session_id, e.status)};
            } else if constexpr (std::is_same_v<T, viewer::CursorShapeEvent>) {
                return {event_name::cursor_shape, write_cursor_shape_json(e.shape)};
            } else if constexpr (std::is_same_v<T, viewer::CursorPositionView>) {
                return {event_name::cursor, write_cursor_position_json(e)};
            } else if constexpr (std::is_same_v<T, viewer::VideoStatsPayload>) {
                return {event_name::video_stats, video_stats_json(e)};
            } else {
                // As in file_event_json, a new alternative stops the build here until it is given
                // a name and a writer.
                static_assert(std::is_same_v<T, viewer::FileEventView>);
                return {event_name::file_event, file_event_json(e)};
            }
        },
        event);
}

// The emitter is held by reference, so it must outlive the sink. Nothing is retried here: a failed
// delivery goes back to the caller as the emitter's error text.
base::Status<std::string> FrontEndEventSink::emit(const viewer::ViewerEvent& event) {
    auto e = front_end_event(event);
    return emitter_.emit(e.name, std::move(e.payload));
}

}  // namespace ryn::app::commands
