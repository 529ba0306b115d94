/*
 * Gathers what hosting control needs from the shell's shared state, builds the control from it and
 * stores the control in that same state.
 */
#include "app/commands/hosting_install.hpp"

namespace ryn::app::commands {

hosting::HostingEnvironment hosting_environment(shell::AppState& state, asio::any_io_executor runtime,
                                                std::shared_ptr<hosting::HostingDesktop> desktop) {
    hosting::HostingEnvironment environment;
    environment.runtime = std::move(runtime);
    environment.desktop = std::move(desktop);
    environment.settings = state.settings;
    environment.audit = state.audit;
    // A callable and not a stored limiter: each call asks the state again, so hosting control gets
    // whatever current_limiter() returns at that moment.
    environment.limiter = [&state] { return state.current_limiter(); };
    environment.identity = &state.identity;
    environment.data_dir = state.data_dir;
    environment.downloads_dir = state.downloads_dir;
    // Points into the state, as identity does, so the state must stay at its address while hosting
    // control uses it.
    environment.generation = &state.sharing_generation;
    return environment;
}

std::shared_ptr<hosting::LiveHostingControl> install_hosting_control(shell::AppState& state,
                                                                     asio::any_io_executor runtime,
                                                                     std::shared_ptr<hosting::HostingDesktop> desktop) {
    auto control =
        std::make_shared<hosting::LiveHostingControl>(hosting_environment(state, std::move(runtime), std::move(desktop)));
    state.hosting = control;
    return control;
}

}  // namespace ryn::app::commands
