#pragma once
// The front end's viewer events: each typed event of the viewer engine becomes one named event
// with one JSON object whose keys are written in a fixed order, handed to the shell's emitter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "viewer/cursor_cache.hpp"
#include "viewer/events.hpp"
#include "viewer/stats.hpp"

namespace ryn::app::commands {

namespace event_name {
inline constexpr std::string_view connect_progress = "ryn://connect-progress";
inline constexpr std::string_view viewer_state = "ryn://viewer-state";
inline constexpr std::string_view video_info = "ryn://video-info";
inline constexpr std::string_view video_stop = "ryn://video-stop";
inline constexpr std::string_view input_status = "ryn://input-status";
inline constexpr std::string_view cursor_shape = "ryn://cursor-shape";
inline constexpr std::string_view cursor = "ryn://cursor";
inline constexpr std::string_view video_stats = "ryn://video-stats";
inline constexpr std::string_view file_event = "ryn://file-event";
}  // namespace event_name

// {"step","route","message"}; route only for "reached", else null.
std::string connect_progress_json(viewer::ConnectStep step, std::optional<viewer::session::ConnectRoute> route = std::nullopt);
// {"state","reason","session_id","route"}
std::string viewer_state_json(const viewer::ViewerStateEvent& event);
// {"width","height","fps","session_id"}
std::string write_video_info_json(std::uint64_t session_id, const viewer::session::VideoInfoView& info);
// {"session_id"}
std::string video_stop_json(std::uint64_t session_id);
// {"session_id","ok","reason","message"}
std::string input_status_json(std::uint64_t session_id, const viewer::InputStatusView& view);
// {"session_id","x","y","visible","shape"}
std::string write_cursor_position_json(const viewer::CursorPositionView& pos);
// {"session_id","id","width","height","hot_x","hot_y","scale","rgba"}
std::string write_cursor_shape_json(const viewer::CachedCursorShape& shape);
// {"session_id","fps","kbps","rtt_ms","dropped","encoder","hardware","encode_ms","dropped_recent",
//  "loss_pct","capture_fps","host_skipped"}
std::string video_stats_json(const viewer::VideoStatsPayload& p);

// Keys in ascending byte order: {"bytes","id","name","tip","total","up"} for progress,
// {"entries","path","tip"} for a listing (entries {"is_dir","modified","name","size"}, no
// truncation key), {"id","msg","name","ok","tip","up"} for an outcome, with "saved_as" after "ok"
// when a download was saved under another name.
std::string file_event_json(const viewer::FileEventView& view);

// A 32-bit float as the shortest decimal that reads back as the same float, so that 0.1f is
// written "0.1" and not with the noise of its double widening.
double float_for_json(float value);

struct FrontEndEvent {
    std::string_view name;
    std::string payload;
};
FrontEndEvent front_end_event(const viewer::ViewerEvent& event);

// The shell's event emitter: sends a named event with a JSON payload to every window of the front
// end; an invalid name or a failed delivery comes back as the error text.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual base::Status<std::string> emit(std::string_view name, std::string payload) = 0;
};

// The sink the application gives the viewer engine.
class FrontEndEventSink final : public viewer::EventSink {
public:
    explicit FrontEndEventSink(EventEmitter& emitter) : emitter_(emitter) {}
    base::Status<std::string> emit(const viewer::ViewerEvent& event) override;

private:
    EventEmitter& emitter_;
};

}  // namespace ryn::app::commands
