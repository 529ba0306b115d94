#pragma once
// The connect command: input checks, the route to the host, the session handshake, the start of
// the session and its tasks, and the commands that act on the open connection.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "identity/access_code.hpp"
#include "wire/input_event.hpp"
#include "viewer/connect/host_identity.hpp"
#include "viewer/connect/open_connection.hpp"
#include "viewer/connect/target.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer {

struct RouteResult {
    ConnectedHost host;
    SocketAddr reached_addr;
    bool via_internet = false;
};

inline constexpr std::string_view kInvalidPinText =
    "Erişim kodu 6 rakam ya da 8-64 karakter uzunluğunda harf ve rakam olmalı (Türkçe harf, boşluk ve işaret "
    "kullanılamaz).";

std::optional<std::string> trim_access_code(const std::optional<std::string>& code);
std::optional<CommandError> check_access_code_format(const Status<identity::PinError>& check);

// Reaches a host at one address, pinning the key stored for that address, and settles its
// identity before anything is sent. Errors carry their audit row already written.
asio::awaitable<Result<RouteResult, CommandError>> connect_direct(ViewerState& state, SocketAddr addr,
                                                                  std::string target_text,
                                                                  std::optional<Fingerprint> accepted);

// The identity answer after the handshake refused a key other than the expected one.
CommandError check_host_identity(ViewerState& state, const std::optional<KnownHost>& matched,
                                 const identity::PeerIdentity& presented, const std::optional<SocketAddr>& addr);

// The audit row "baglanti_kuruldu", the known-host update and the settings save (blocking).
void record_viewer_connected(ViewerState& state, const ViewerSessionInfo& info, ConnectRoute route);

// The whole flow of one connect command.
asio::awaitable<Result<ViewerSessionInfo, CommandError>> connect_viewer(ViewerState& state, std::string target,
                                                                        std::optional<std::string> pin_code,
                                                                        std::optional<std::string> accept_fingerprint);

// Command bodies. The connect command admits one attempt at a time and can be cancelled.
asio::awaitable<Result<std::string, CommandError>> viewer_connect(ViewerState& state, std::string target,
                                                                  std::optional<std::string> pin_code,
                                                                  std::optional<std::string> accept_fingerprint);
bool viewer_cancel_connect(ViewerState& state);
bool viewer_disconnect(ViewerState& state);
asio::awaitable<Status<CommandError>> send_input_batch(ViewerState& state, std::vector<protocol::InputEvent> events);
asio::awaitable<Status<CommandError>> viewer_request_keyframe(ViewerState& state);
// The binary poll reply (0xB2, then flag, 4-byte little-endian length and bytes per frame).
std::vector<std::uint8_t> viewer_poll_video(ViewerState& state);

}  // namespace ryn::viewer
