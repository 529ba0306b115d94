#pragma once
// How the viewer engine talks to the front end: named events with one JSON object each. The shell
// implements the sink; tests record what was sent. Payload keys are written in a fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "viewer/session/session_info.hpp"

namespace ryn::viewer {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `name` with the JSON object `payload` to every window. A refused name or a failed
    // delivery comes back as the error text; every caller in the viewer ignores it.
    virtual Status<std::string> emit(std::string_view name, std::string payload) = 0;
};

namespace event_name {
inline constexpr std::string_view connect_progress = "ryn://connect-progress";
inline constexpr std::string_view viewer_state = "ryn://viewer-state";
inline constexpr std::string_view video_info = "ryn://video-info";
inline constexpr std::string_view video_stop = "ryn://video-stop";
inline constexpr std::string_view input_status = "ryn://input-status";
inline constexpr std::string_view cursor_shape = "ryn://cursor-shape";
inline constexpr std::string_view cursor = "ryn://cursor";
inline constexpr std::string_view video_stats = "ryn://video-stats";
}  // namespace event_name

enum class ConnectStep : std::uint8_t {
    resolving,
    connecting,
    trying_known_address,
    contacting_server,
    looking_up,
    trying_local,
    trying_direct,
    trying_relay,
    reached,
    waiting_approval,
};
std::string_view connect_step_text(ConnectStep step);
std::string_view connect_step_message(ConnectStep step);

// {"step","route","message"}; route only for "reached", else null.
std::string connect_progress_json(ConnectStep step, std::optional<ConnectRoute> route = std::nullopt);

// Emits one progress step; failures never change the course of an attempt, so they are swallowed.
void emit_connect_progress(EventSink& sink, ConnectStep step, std::optional<ConnectRoute> route = std::nullopt);

struct ViewerStateEvent {
    std::string state;                  // "connected" or "closed"
    std::optional<std::string> reason;  // closed: why
    std::uint64_t session_id = 0;
    std::optional<std::string> route;   // connected: "direct", "local" or "relay"
};
std::string viewer_state_json(const ViewerStateEvent& event);
Status<std::string> emit_viewer_state(EventSink& sink, ViewerStateEvent event);

// {"width","height","fps","session_id"}
std::string write_video_info_json(std::uint64_t session_id, const VideoInfoView& info);
// {"session_id"}
std::string video_stop_json(std::uint64_t session_id);

// The host's input-status word turned into the token and sentence the front end shows.
struct InputStatusView {
    bool ok = true;
    std::optional<std::string> reason;
    std::string message;
};
InputStatusView map_input_status(bool ok, std::string_view reason);
std::string input_status_json(std::uint64_t session_id, const InputStatusView& view);

struct CursorPositionView {
    std::uint64_t session_id = 0;
    float x = 0;
    float y = 0;
    std::uint32_t shape = 0;
    bool visible = false;
};
// {"session_id","x","y","visible","shape"}
std::string write_cursor_position_json(const CursorPositionView& pos);

// "Karşı bilgisayar bağlantıyı kabul etmedi."
std::string_view default_refusal_text();

}  // namespace ryn::viewer
