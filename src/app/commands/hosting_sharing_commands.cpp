#include "app/commands/hosting_sharing_commands.hpp"

#include "app/hosting/hosting.hpp"

namespace ryn::app::commands {

asio::awaitable<base::Result<hosting::HostState, wire::CommandError>> HostingSharingCommands::start_sharing() {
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

asio::awaitable<SharingRestart> HostingSharingCommands::restart_with_saved_settings() {
    auto restarting = hosting::restart_sharing_if_running(*state_);
    const hosting::SharingRestart done = co_await std::move(restarting);
    SharingRestart out;
    if (done.error) {
        out.warning = std::string(kRestartFailedWarning) + done.error->message;
    } else {
        out.host_restarted = done.was_running;
    }
    co_return out;
}

void HostingSharingCommands::publish_host_state() { hosting::publish_host_state(*state_); }

std::optional<media::source::EncoderInfo> HostingSharingCommands::encoder_snapshot() { return hosting::running_encoder(*state_); }

}  // namespace ryn::app::commands
