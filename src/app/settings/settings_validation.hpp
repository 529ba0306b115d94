#pragma once
// Turning the settings page's form into a new settings record: every given field is checked in a
// fixed order, the first fault ends the operation with its command error (and nothing changes),
// otherwise the record is replaced and saved. Also the port save of the sharing start and the
// audit rows of a change.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/settings/settings.hpp"
#include "app/settings/settings_store.hpp"
#include "app/settings/share_dir_rules.hpp"
#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::settings {

struct SettingsInput {
    std::optional<std::int64_t> port;
    std::optional<std::string> host_name;
    std::optional<std::string> viewer_name;
    std::optional<std::int64_t> monitor_index;
    std::optional<VideoQuality> quality;
    std::optional<bool> file_sharing;
    std::optional<std::string> share_dir;
    std::optional<std::string> bind_addr;
    std::optional<bool> allowlist_enabled;
    std::optional<std::vector<DeviceRuleText>> allowed_devices;
    std::optional<std::vector<DeviceRuleText>> blocked_devices;
    std::optional<bool> internet_enabled;
    std::optional<std::string> rendezvous_server;
    std::optional<std::string> rendezvous_fingerprint;
};

// What the checks read from the machine, gathered before the settings lock is taken.
struct SystemFacts {
    std::size_t monitor_count = 0;
    std::vector<std::array<std::uint8_t, 4>> local_ipv4;
};

struct SettingsSaveOutcome {
    Settings previous;
    Settings current;
    bool pin_changed = false;
};

// `new_pin`: absent keeps the code, empty removes it, anything else is a new code.
base::Result<SettingsSaveOutcome, wire::CommandError> validate_and_save_settings(
    SettingsStore& store, const SettingsInput& input, const base::SecretBytes* new_pin, const SystemFacts& facts,
    const ShareDirContext& share_context);

// Saves a new listening port for the sharing start; nothing is written when it is unchanged.
base::Status<wire::CommandError> save_port_setting(SettingsStore& store, std::uint16_t port);

// "ayarlar_degisti" with the detail, then "ayarlar_onaylandi" when the saved settings were under review.
void write_settings_audit(audit::AuditLog& audit, const std::optional<std::string>& detail, bool confirmed);
// The detail of a change: parts joined with " · ", nothing when no part applies.
std::optional<std::string> settings_change_detail(const Settings& previous, const Settings& current, bool pin_changed);

std::vector<std::array<std::uint8_t, 4>> local_ipv4_addresses();

}  // namespace ryn::app::settings
