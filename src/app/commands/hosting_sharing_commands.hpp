#pragma once
// The sharing commands as hosting control answers them in the program: every call goes through the
// shared state to the hosting control installed there.

#include <memory>

#include "app/commands/sharing_commands.hpp"
#include "app/shell/app_state.hpp"

namespace ryn::app::commands {

class HostingSharingCommands final : public SharingCommands {
public:
    explicit HostingSharingCommands(std::shared_ptr<shell::AppState> state) : state_(std::move(state)) {}

    asio::awaitable<base::Result<hosting::HostState, wire::CommandError>> start_sharing() override;
    asio::awaitable<void> stop_sharing() override;
    hosting::HostState host_state() override;
    asio::awaitable<bool> disconnect_session(std::optional<std::uint64_t> session_id) override;
    bool consent_respond(std::uint64_t request_id, bool approve) override;
    rendezvous::InternetState internet_state() override;
    asio::awaitable<void> apply_settings_to_running_host() override;
    asio::awaitable<hosting::SharingRestart> restart_with_saved_settings() override;
    void publish_host_state() override;
    std::optional<media::source::EncoderInfo> encoder_snapshot() override;

private:
    std::shared_ptr<shell::AppState> state_;
};

}  // namespace ryn::app::commands
