#pragma once
// What the settings page sees of the settings: a flat record with display forms of the device
// fingerprints and the effective rendezvous values; never the access code or its hash. Sent as
// the reply of the settings commands and as the payload of "ryn://settings-changed".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/settings.hpp"

namespace ryn::app::settings {

inline constexpr const char* kSettingsChangedEvent = "ryn://settings-changed";
inline constexpr const char* kDefaultShareFolderName = "Molvenia Paylaşım";

struct DeviceRow {
    std::string fingerprint_hex;
    std::string fingerprint_display;
    std::optional<std::string> device_id;
    std::optional<std::string> label;
};

struct SettingsView {
    std::uint16_t port = 0;
    std::string host_name;
    std::string viewer_name;
    bool pin_enabled = false;
    bool pin_unreadable = false;
    std::uint32_t monitor_index = 0;
    VideoQuality quality = VideoQuality::Balanced;
    bool file_sharing = false;
    std::optional<std::string> share_dir;
    std::optional<std::string> share_dir_default;
    std::optional<std::string> bind_addr;
    bool allowlist_enabled = false;
    std::vector<DeviceRow> allowed_devices;
    std::vector<DeviceRow> blocked_devices;
    bool internet_enabled = true;
    std::string rendezvous_server;
    std::string rendezvous_fingerprint;
    bool rendezvous_custom = false;
    bool internet_configured = false;
    // This build carries a rendezvous server of its own, so leaving the fields empty means something.
    bool rendezvous_builtin = false;
    bool needs_review = false;
};

SettingsView make_settings_view(const Settings& settings, const std::optional<std::filesystem::path>& downloads_dir);
// Compact JSON, keys in the fixed order.
std::string write_settings_view_json(const SettingsView& view);

}  // namespace ryn::app::settings
