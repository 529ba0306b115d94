#pragma once
// The connect flow: one attempt from the user's input to a published, running session. Each phase
// has its own function and file; this one puts them in order.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "identity/fingerprint.hpp"
#include "viewer/command_error.hpp"
#include "viewer/connect/route_direct.hpp"
#include "viewer/connect/target.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer::connect {

// The checked input of one attempt.
struct ConnectRequest {
    ConnectTarget target;
    std::string target_text;  // as typed, for audit rows
    std::optional<Fingerprint> accepted;
    std::optional<base::SecretBytes> access_code;
};

// The target, then the accepted fingerprint, then the access code's form; nothing touches the
// network or the open connection before all three passed.
base::Result<ConnectRequest, CommandError> read_connect_request(std::string target,
                                                          std::optional<base::SecretBytes> pin_code,
                                                          std::optional<std::string> accept_fingerprint);

// The route the target calls for: a typed address, a resolved host name, or a device number.
asio::awaitable<base::Result<RouteResult, CommandError>> reach_host(ViewerState& state, const ConnectRequest& request);

// One attempt with checked input: the route, the handshake, the session started and published.
asio::awaitable<base::Result<ViewerSessionInfo, CommandError>> connect_once(ViewerState& state, const ConnectRequest& request);

// The whole flow of one connect command: input, the older connection closed, the attempt (again,
// a few times, while a full host turns it away), the session started and published.
asio::awaitable<base::Result<ViewerSessionInfo, CommandError>> connect_viewer(ViewerState& state, std::string target,
                                                                        std::optional<base::SecretBytes> pin_code,
                                                                        std::optional<std::string> accept_fingerprint);

}  // namespace ryn::viewer::connect
