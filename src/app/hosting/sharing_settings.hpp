#pragma once
// The copy of the settings that one sharing run uses, taken once under the settings lock and
// never refreshed during the run, and the device sets that running hosts are given.

#include <filesystem>
#include <optional>
#include <string>

#include "app/hosting/video_targets.hpp"
#include "app/settings/settings.hpp"
#include "identity/access_policy.hpp"
#include "rendezvous/config.hpp"

namespace ryn::app::hosting {

// The folder under Downloads shared when none is chosen.
inline constexpr const char* kDefaultShareFolder = "Molvenia Paylaşım";

struct DeviceSets {
    identity::FingerprintSet blocked;
    identity::FingerprintSet known;
    std::optional<identity::FingerprintSet> allowed;  // only while the allow list is switched on
};

struct SharingSettings {
    std::string host_name;
    std::optional<identity::PinHash> access_code_hash;
    std::optional<std::filesystem::path> share_dir;
    bool share_dir_chosen = false;
    rendezvous::RendezvousSetting rendezvous;
    identity::FingerprintSet blocked;
    identity::FingerprintSet known;
    std::optional<identity::FingerprintSet> allowed;
    std::uint32_t monitor_index = 0;
    std::uint16_t port = settings::kDefaultPort;
    std::optional<std::array<std::uint8_t, 4>> bind_addr;
    bool file_sharing = false;
    settings::VideoQuality quality = settings::VideoQuality::Balanced;
};

// Blocked: every blocked rule. Known: seen viewers, then allowed rules (switched on or not), that
// are not blocked. Allowed: present only while switched on, every allowed rule (possibly none,
// which admits nobody).
DeviceSets device_sets_from(const settings::Settings& settings);

// Whether saved settings need a running share to be stopped and started again: a changed access
// code, port, names of this computer, monitor, file sharing, folder or listening address, a quality
// change to or from "low", or another effective rendezvous endpoint.
bool settings_change_needs_restart(const settings::Settings& previous, const settings::Settings& current, bool pin_changed);

SharingSettings sharing_settings_from(const settings::Settings& settings, const std::optional<std::filesystem::path>& downloads_dir);

}  // namespace ryn::app::hosting
