#pragma once
// Hosting control put into the shared state: what hosting control reads of that state is handed to
// it here, so that hosting control itself knows nothing of the shell.

#include <asio/any_io_executor.hpp>

#include <memory>

#include "app/hosting/live_hosting_control.hpp"
#include "app/shell/app_state.hpp"

namespace ryn::app::commands {

// The environment of hosting control in `state` (which must outlive it): its settings, audit log,
// access-code limiter, device key, folders and run count.
hosting::HostingEnvironment hosting_environment(shell::AppState& state, asio::any_io_executor runtime,
                                                std::shared_ptr<hosting::HostingDesktop> desktop);

// Builds hosting control and puts it into `state.hosting` (replacing what was there).
std::shared_ptr<hosting::LiveHostingControl> install_hosting_control(shell::AppState& state,
                                                                     asio::any_io_executor runtime,
                                                                     std::shared_ptr<hosting::HostingDesktop> desktop);

}  // namespace ryn::app::commands
