#pragma once
// The direct route: reaching a host at one socket address, pinning the key stored for that
// address (or the one the user just accepted), and settling the host's identity before anything
// is sent.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/result.hpp"
#include "identity/fingerprint.hpp"
#include "viewer/command_error.hpp"
#include "viewer/connect/open_connection.hpp"
#include "viewer/text.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer::connect {

// What a route hands the connect flow.
struct RouteResult {
    ConnectedHost host;
    SocketAddr reached_addr;
    bool via_internet = false;
};

// Errors carry their audit row already written.
asio::awaitable<base::Result<RouteResult, CommandError>> connect_direct(ViewerState& state, SocketAddr addr,
                                                                  std::string target_text,
                                                                  std::optional<Fingerprint> accepted);

}  // namespace ryn::viewer::connect
