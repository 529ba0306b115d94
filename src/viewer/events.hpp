#pragma once
// What the viewer engine tells the front end, as typed events handed to a sink that the
// application provides. The application turns each one into its named front-end event; the engine
// knows nothing of names or payload formats.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "files/viewer/viewer_files.hpp"
#include "viewer/cursor_cache.hpp"
#include "viewer/session/session_info.hpp"
#include "viewer/stats.hpp"

namespace ryn::viewer {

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
    retrying_full_host,
};
std::string_view connect_step_text(ConnectStep step);
std::string_view connect_step_message(ConnectStep step);

// The host's input-status word turned into the token and sentence the front end shows.
struct InputStatusView {
    bool ok = true;
    std::optional<std::string> reason;
    std::string message;
};
InputStatusView map_input_status(bool ok, std::string_view reason);

// "Karşı bilgisayar bağlantıyı kabul etmedi."
std::string_view default_refusal_text();

// ---- the events ---------------------------------------------------------------------------------

// One step of a connect attempt; the route only for `reached`.
struct ConnectProgress {
    ConnectStep step = ConnectStep::connecting;
    std::optional<session::ConnectRoute> route;
};

struct ViewerStateEvent {
    std::string state;                  // "connected" or "closed"
    std::optional<std::string> reason;  // closed: why
    std::uint64_t session_id = 0;
    std::optional<std::string> route;   // connected: "direct", "local" or "relay"
};

struct VideoInfoEvent {
    std::uint64_t session_id = 0;
    session::VideoInfoView info;
};

struct VideoStopEvent {
    std::uint64_t session_id = 0;
};

struct InputStatusEvent {
    std::uint64_t session_id = 0;
    InputStatusView status;
};

struct CursorShapeEvent {
    CachedCursorShape shape;
};

struct CursorPositionView {
    std::uint64_t session_id = 0;
    float x = 0;
    float y = 0;
    std::uint32_t shape = 0;
    bool visible = false;
};

// A file-transfer event on its way to the front end. A Progress event carries no name of its own:
// the forwarder looks the transfer's name up when it passes the event on.
struct FileEventView {
    files::viewer::FileEvent event;
    std::string progress_name;
};

using ViewerEvent = std::variant<ConnectProgress, ViewerStateEvent, VideoInfoEvent, VideoStopEvent, InputStatusEvent,
                                 CursorShapeEvent, CursorPositionView, VideoStatsPayload, FileEventView>;

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers one event to the front end. A failed delivery comes back as the error text; every
    // caller in the viewer ignores it.
    virtual base::Status<std::string> emit(const ViewerEvent& event) = 0;
};

// Emits one progress step; failures never change the course of an attempt, so they are swallowed.
void emit_connect_progress(EventSink& sink, ConnectStep step, std::optional<session::ConnectRoute> route = std::nullopt);
base::Status<std::string> emit_viewer_state(EventSink& sink, ViewerStateEvent event);

}  // namespace ryn::viewer
