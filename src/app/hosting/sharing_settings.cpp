/*
 * Turns the saved settings into the plain values a sharing run works from, and decides whether a
 * change between two versions of them calls for a restart. The device sets are built in one
 * function, which the full copy also uses, so both apply the same rules. Nothing is locked or
 * stored here: the caller must keep the settings steady while they are read.
 */
#include "app/hosting/sharing_settings.hpp"

#include "identity/fingerprint.hpp"

namespace ryn::app::hosting {

namespace {

bool is_blocked(const settings::Settings& s, const identity::Fingerprint& fingerprint) {
    for (const auto& rule : s.blocked_devices) {
        if (rule.fingerprint == fingerprint) return true;
    }
    return false;
}

// Kinds other than Configured all become nothing, so a change from one of them to another does not
// count as a new endpoint.
std::optional<rendezvous::RendezvousConfig> endpoint(const settings::Settings& s) {
    auto setting = rendezvous::rendezvous_config_from_settings({s.internet_enabled, s.rendezvous_server, s.rendezvous_fingerprint});
    if (setting.kind != rendezvous::RendezvousSetting::Kind::Configured) return std::nullopt;
    return setting.config;
}

}  // namespace

DeviceSets device_sets_from(const settings::Settings& s) {
    DeviceSets out;
    for (const auto& rule : s.blocked_devices) out.blocked.insert(rule.fingerprint);
    auto add_known = [&](const identity::Fingerprint& fingerprint) {
        if (!is_blocked(s, fingerprint)) out.known.insert(fingerprint);
    };
    for (const auto& seen : s.seen_viewers) add_known(seen);
    for (const auto& rule : s.allowed_devices) add_known(rule.fingerprint);
    if (s.allowlist_enabled) {
        // The set is created before the loop so that an empty list still gives a present, empty
        // set. Unlike known, it keeps blocked devices: a device both allowed and blocked lands in
        // allowed and blocked but not in known.
        out.allowed.emplace();
        for (const auto& rule : s.allowed_devices) out.allowed->insert(rule.fingerprint);
    }
    return out;
}

bool settings_change_needs_restart(const settings::Settings& previous, const settings::Settings& current, bool pin_changed) {
    if (pin_changed) return true;
    if (previous.port != current.port || previous.host_name != current.host_name ||
        previous.monitor_index != current.monitor_index || previous.file_sharing != current.file_sharing ||
        previous.share_dir != current.share_dir || previous.bind_addr != current.bind_addr) {
        return true;
    }
    if ((previous.quality == settings::VideoQuality::Low) != (current.quality == settings::VideoQuality::Low)) return true;
    return endpoint(previous) != endpoint(current);
}

SharingSettings sharing_settings_from(const settings::Settings& s, const std::optional<std::filesystem::path>& downloads_dir) {
    SharingSettings out;
    out.host_name = s.host_name;
    // Any other state of the code leaves the hash empty, which later means a host without an
    // access code.
    if (const auto* hash = std::get_if<identity::PinHash>(&s.pin)) out.access_code_hash = *hash;
    if (s.share_dir) {
        out.share_dir = std::filesystem::path(*s.share_dir);
        out.share_dir_chosen = true;
    } else if (downloads_dir) {
        out.share_dir = *downloads_dir / kDefaultShareFolder;
    }
    out.rendezvous = rendezvous::rendezvous_config_from_settings({s.internet_enabled, s.rendezvous_server, s.rendezvous_fingerprint});
    DeviceSets sets = device_sets_from(s);
    out.blocked = std::move(sets.blocked);
    out.known = std::move(sets.known);
    out.allowed = std::move(sets.allowed);
    out.monitor_index = s.monitor_index;
    out.port = s.port;
    out.bind_addr = s.bind_addr;
    out.file_sharing = s.file_sharing;
    out.quality = s.quality;
    return out;
}

}  // namespace ryn::app::hosting
