/*
 * Implements the SharingCommands interface by passing each call, together with the shared state,
 * to the free functions of hosting; the class itself holds only its handle on that state.
 * Asynchronous calls are awaited here and their results returned unchanged. Two free functions
 * read the outcome of a restart for the callers.
 */
#include "app/commands/hosting_sharing_commands.hpp"

#include "app/hosting/hosting.hpp"

namespace ryn::app::commands {

asio::awaitable<base::Result<hosting::HostState, wire::CommandError>> HostingSharingCommands::start_sharing() {
    // The coroutine and its callee reach the state through state_, so this object must stay alive
    // until the await is over; the same holds for the other coroutines of the class.
    auto starting = hosting::start_sharing(*state_);
    co_return co_await std::move(starting);
}

asio::awaitable<void> HostingSharingCommands::stop_sharing() {
    auto stopping = hosting::stop_sharing_locked(*state_);
    co_await std::move(stopping);
}

hosting::HostState HostingSharingCommands::host_state() { return hosting::host_state_snapshot(*state_); }

asio::awaitable<bool> HostingSharingCommands::disconnect_session(std::optional<std::uint64_t> session_id) {
    auto disconnecting = hosting::disconnect_host_session(*state_, session_id);
    co_return co_await std::move(disconnecting);
}

bool HostingSharingCommands::consent_respond(std::uint64_t request_id, bool approve) {
    return hosting::consent_respond(*state_, request_id, approve);
}

rendezvous::InternetState HostingSharingCommands::internet_state() { return hosting::host_state_snapshot(*state_).internet; }

asio::awaitable<void> HostingSharingCommands::apply_settings_to_running_host() {
    auto applying = hosting::apply_settings_to_running_host(*state_);
    co_await std::move(applying);
}

asio::awaitable<hosting::SharingRestart> HostingSharingCommands::restart_with_saved_settings() {
    auto restarting = hosting::restart_sharing_if_running(*state_);
    co_return co_await std::move(restarting);
}

void HostingSharingCommands::publish_host_state() { hosting::publish_host_state(*state_); }

// Sharing that was not running is no failure: with was_running false and no error, this gives
// false and restart_warning gives nothing.
bool restarted(const hosting::SharingRestart& restart) { return restart.was_running && !restart.error; }

// Depends on the error alone and puts the fixed warning in front of the error's own message.
std::optional<std::string> restart_warning(const hosting::SharingRestart& restart) {
    if (!restart.error) return std::nullopt;
    return std::string(kRestartFailedWarning) + restart.error->message;
}

std::optional<media::source::EncoderInfo> HostingSharingCommands::encoder_snapshot() { return hosting::running_encoder(*state_); }

}  // namespace ryn::app::commands
