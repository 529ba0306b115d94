#pragma once
// The asynchronous command bodies that live beside the dispatcher, one concept per file.

#include <asio/awaitable.hpp>

#include "app/commands/command_call.hpp"

namespace ryn::app::commands {

// settings_set and device_rule_set (settings_change_commands.cpp)
asio::awaitable<shell::CommandOutcome> settings_set_command(Call c);
asio::awaitable<shell::CommandOutcome> device_rule_set_command(Call c);

// app_status, monitors, local_addresses, support_info (system_commands.cpp)
asio::awaitable<shell::CommandOutcome> app_status_command(Call c);
asio::awaitable<shell::CommandOutcome> monitors_command(Call c);
asio::awaitable<shell::CommandOutcome> local_addresses_command(Call c);
asio::awaitable<shell::CommandOutcome> support_info_command(Call c);

// audit_tail, known_host_remove (record_commands.cpp)
asio::awaitable<shell::CommandOutcome> audit_tail_command(Call c);
asio::awaitable<shell::CommandOutcome> known_host_remove_command(Call c);

// host_start, host_stop, host_status, host_disconnect_session (hosting_commands.cpp)
asio::awaitable<shell::CommandOutcome> host_start_command(Call c);
asio::awaitable<shell::CommandOutcome> host_stop_command(Call c);
asio::awaitable<shell::CommandOutcome> host_status_command(Call c);
asio::awaitable<shell::CommandOutcome> host_disconnect_session_command(Call c);
// The synchronous ones, in hosting_commands.cpp too: internet_status, consent_respond.
shell::CommandOutcome internet_status_command(Call& c);
shell::CommandOutcome consent_respond_command(Call& c);

}  // namespace ryn::app::commands
