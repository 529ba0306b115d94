#pragma once
// Reaching a host by its nine-digit device number: its last known address first, then through
// the rendezvous server: the lookup, the host's local addresses all at once, its public address
// while holes are punched, and the relay. Every host connection of the route runs over the
// endpoint of the lookup's server connection, whose socket also sends the punching and priming
// datagrams; the host must show the key the viewer expects.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/task_group.hpp"
#include "rendezvous/config.hpp"
#include "viewer/command_error.hpp"
#include "viewer/connect/connect_flow.hpp"
#include "viewer/connect/open_connection.hpp"
#include "viewer/connect/route_direct.hpp"
#include "viewer/events.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer::connect {

struct RendezvousRouteOptions {
    std::optional<std::string> viewer_name;
    std::chrono::nanoseconds answer_timeout{std::chrono::seconds(75)};
    std::chrono::nanoseconds server_timeout{std::chrono::seconds(8)};
    std::chrono::nanoseconds local_timeout{std::chrono::milliseconds(1500)};
    std::chrono::nanoseconds direct_timeout{std::chrono::seconds(5)};
    std::chrono::nanoseconds relay_timeout{std::chrono::seconds(8)};
    Fingerprint expected_fingerprint{};
};

// One step of the route as the user sees it; called in order, must not wait.
using RouteProgress = std::function<void(ConnectStep step, std::optional<session::ConnectRoute> route)>;

// The detail lines' ways.
inline constexpr std::string_view kWayLocal = "yerel ağ";
inline constexpr std::string_view kWayDirect = "doğrudan";
inline constexpr std::string_view kWayRelay = "aktarıcı";

asio::awaitable<base::Result<ConnectedHost, TransportError>> connect_via_rendezvous(
    RendezvousRouteOptions options, const identity::DeviceIdentity& device, const rendezvous::RendezvousConfig& config,
    std::string device_number, RouteProgress progress, base::TaskGroup& tasks);

// The device-number route of the connect flow; its errors carry their audit row already written.
asio::awaitable<base::Result<RouteResult, CommandError>> connect_by_device_number(ViewerState& state,
                                                                            const ConnectRequest& request);

}  // namespace ryn::viewer::connect
