#pragma once
// What the command surface asks of hosting control: start and stop of sharing, the published
// state, the consent answer, the session cut, and bringing a running share in line with saved
// settings (a live update, or a stop and start under the hosting lock).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/hosting/host_state.hpp"
#include "app/hosting/hosting.hpp"
#include "base/result.hpp"
#include "media/source/capture_types.hpp"
#include "rendezvous/reachability.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::commands {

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
    virtual asio::awaitable<hosting::SharingRestart> restart_with_saved_settings() = 0;
    virtual void publish_host_state() = 0;
    // The running capture job's encoder, without waiting: nothing when no job runs, it has no
    // encoder name yet, or its slot is being changed right now.
    virtual std::optional<media::source::EncoderInfo> encoder_snapshot() = 0;
};

// Text put before the start's refusal when saved settings could not be brought to a running share.
inline constexpr const char* kRestartFailedWarning =
    "Ayarlar kaydedildi; ancak paylaşım yeni ayarlarla yeniden açılamadı ve kapatıldı. ";

// What the settings reply says of a restart: whether sharing came back, and the warning when it
// could not.
bool restarted(const hosting::SharingRestart& restart);
std::optional<std::string> restart_warning(const hosting::SharingRestart& restart);

}  // namespace ryn::app::commands
