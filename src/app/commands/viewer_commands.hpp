#pragma once
// The viewer's commands: connect (one attempt at a time, cancellable), cancel, disconnect, input,
// key-frame request and the video poll.

#include <asio/awaitable.hpp>

#include <chrono>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "wire/command_error.hpp"
#include "wire/input_event.hpp"
#include "app/commands/video_poll.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::app::commands {

using wire::CommandError;

// {"session_id","host_name","host_device_id","host_fingerprint_display","host_fingerprint_hex",
//  "addr","route","via_internet","remote_cursor","video"}
std::string write_viewer_session_info_json(const viewer::ViewerSessionInfo& info);

// Runs the connect flow raced against the cancel signal; a second attempt meanwhile is "busy".
// The access code stays in its wiping buffer all the way to the Hello.
asio::awaitable<base::Result<std::string, CommandError>> viewer_connect(viewer::ViewerState& state, std::string target,
                                                                  std::optional<base::SecretBytes> pin_code,
                                                                  std::optional<std::string> accept_fingerprint);
// Whether an attempt was running (it is cancelled and its connection closed with 14 "iptal edildi").
bool viewer_cancel_connect(viewer::ViewerState& state);
bool viewer_disconnect(viewer::ViewerState& state);
inline constexpr std::size_t kMaxInputEventsPerCall = 4096;

// No events, or no session: nothing is sent and the answer is ok (null). More than 4096 events:
// "invalid". Otherwise one message per 256 events, in order.
asio::awaitable<base::Status<CommandError>> send_input_batch(viewer::ViewerState& state,
                                                       std::vector<wire::InputEvent> events);
// No session: ok (null), nothing sent.
asio::awaitable<base::Status<CommandError>> viewer_request_keyframe(viewer::ViewerState& state);
// The binary poll reply (0xB2, then flag, 4-byte little-endian length and bytes per frame); empty
// when there is no session or no frame came within `wait`.
asio::awaitable<std::vector<std::uint8_t>> viewer_poll_video(viewer::ViewerState& state,
                                                             std::chrono::nanoseconds wait = kVideoPollWait);

}  // namespace ryn::app::commands
