#pragma once
// What the command surface asks of hosting control: start and stop of sharing, the published
// state, the consent answer, the session cut, and bringing a running share in line with saved
// settings (a live update, or a stop and start under the hosting lock).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/hosting/host_state.hpp"
#include "app/settings/settings.hpp"
#include "base/result.hpp"
#include "media/source/capture_types.hpp"
#include "rendezvous/reachability.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::commands {

struct SharingRestart {
    bool host_restarted = false;
    std::optional<std::string> warning;
};

class SharingCommands {
public:
    virtual ~SharingCommands() = default;
    // The state of the running share; an answer without restarting when it already runs.
    virtual asio::awaitable<base::Result<hosting::HostState, wire::CommandError>> start_sharing() = 0;
    // Stops sharing when it runs (nothing otherwise).
    virtual asio::awaitable<void> stop_sharing() = 0;
    virtual hosting::HostState host_state() = 0;
    virtual asio::awaitable<bool> disconnect_session(std::optional<std::uint64_t> session_id) = 0;
    virtual bool consent_respond(std::uint64_t request_id, bool approve) = 0;
    virtual rendezvous::InternetState internet_state() = 0;
    // The saved lists and quality targets to a running host (nothing when sharing is off).
    virtual asio::awaitable<void> apply_settings_to_running_host() = 0;
    // Under the hosting lock: when sharing runs, stop it and start it with the saved settings.
    virtual asio::awaitable<SharingRestart> restart_with_saved_settings() = 0;
    virtual void publish_host_state() = 0;
    // The running capture job's encoder, without waiting: nothing when no job runs, it has no
    // encoder name yet, or its slot is being changed right now.
    virtual std::optional<media::source::EncoderInfo> encoder_snapshot() = 0;
};

// Whether saved settings need a running share to be stopped and started again: a changed access
// code, port, names of this computer, monitor, file sharing, folder or listening address, a quality
// change to or from "low", or another effective rendezvous endpoint.
bool settings_change_needs_restart(const settings::Settings& previous, const settings::Settings& current, bool pin_changed);

}  // namespace ryn::app::commands
