#pragma once
// The last phase of a connect attempt: the session's transport tasks, its record and the known-host
// update, the application's session tasks, and the publication of the connection.

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "viewer/command_error.hpp"
#include "viewer/connect/handshake.hpp"
#include "viewer/connect/route_direct.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer::connect {

// Starts the session over the accepted handshake and publishes it. "closed" with the close text
// when the session already ended before it could be published.
asio::awaitable<base::Result<ViewerSessionInfo, CommandError>> start_connected_session(ViewerState& state, RouteResult route,
                                                                                 ControlStream control,
                                                                                 session::AcceptedHello ack);

// The route label of "baglanti_kapandi": empty for an address or host name.
std::string route_label_for_close(bool via_internet, session::ConnectRoute route);

}  // namespace ryn::viewer::connect
