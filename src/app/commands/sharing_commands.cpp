/*
 * Decides whether a change of settings calls for restarting a share, by comparing the values
 * before and after it.
 */
#include "app/commands/sharing_commands.hpp"

#include "rendezvous/config.hpp"

namespace ryn::app::commands {

namespace {

std::optional<rendezvous::RendezvousConfig> endpoint(const settings::Settings& s) {
    auto setting = rendezvous::rendezvous_config_from_settings({s.internet_enabled, s.rendezvous_server, s.rendezvous_fingerprint});
    if (setting.kind != rendezvous::RendezvousSetting::Kind::Configured) return std::nullopt;
    return setting.config;
}

}  // namespace

bool settings_change_needs_restart(const settings::Settings& previous, const settings::Settings& current, bool pin_changed) {
    if (pin_changed) return true;
    if (previous.port != current.port || previous.host_name != current.host_name ||
        previous.monitor_index != current.monitor_index || previous.file_sharing != current.file_sharing ||
        previous.share_dir != current.share_dir || previous.bind_addr != current.bind_addr) {
        return true;
    }
    // Crossing the Low boundary counts in either direction; a switch between two other qualities
    // does not by itself ask for a restart.
    if ((previous.quality == settings::VideoQuality::Low) != (current.quality == settings::VideoQuality::Low)) return true;
    // Two settings without a configured endpoint both give nullopt and compare equal.
    return endpoint(previous) != endpoint(current);
}

}  // namespace ryn::app::commands
