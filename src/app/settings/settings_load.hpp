#pragma once
// Loading the settings at start-up: the main file, else its backup, else the first-run defaults;
// a damaged file is moved aside as "<name>.bozuk-<Unix seconds>" and kept; whatever was read is
// repaired into a valid record. What went wrong is reported as a list of events.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/settings/settings.hpp"
#include "platform/protect/protect.hpp"

namespace ryn::app::settings {

inline constexpr std::uintmax_t kSettingsMaxBytes = 2097152;

struct SettingsLoaded {
    SettingsFile file;
};
struct SettingsMissing {};
struct SettingsDamaged {
    std::string text;
};
struct SettingsUnavailable {
    std::string text;
};
using SettingsReadResult = std::variant<SettingsLoaded, SettingsMissing, SettingsDamaged, SettingsUnavailable>;

enum class SettingsLoadEvent : std::uint8_t {
    Restored = 0,
    Damaged = 1,
    Unavailable = 2,
    PinUnreadable = 3,
    PinNeedsProtection = 4,
};

// Up to three attempts 100 ms apart; only I/O errors are retried.
SettingsReadResult load_settings_file(const std::filesystem::path& path);

struct StartupSettings {
    Settings settings;
    std::vector<SettingsLoadEvent> events;
    // The main file is in place but could not be read (or a damaged one could not be moved
    // aside): only an explicit save by the user may replace it.
    bool main_file_unreadable = false;
};

StartupSettings load_startup_settings(const std::filesystem::path& data_dir, platform::protect::DataProtector& protector,
                                      std::int64_t now_seconds);

Settings normalize_settings(SettingsFile file, std::vector<SettingsLoadEvent>& events,
                            platform::protect::DataProtector& protector);

// The rules whose trimmed text is a fingerprint, later duplicates dropped, at most 256, the labels
// cleaned.
std::vector<DeviceRule> clean_device_rules(const std::vector<DeviceRuleText>& rules);

struct InvalidServer {};
// Not set (nullopt inside the value), a normalised "host:port", or InvalidServer.
std::variant<std::optional<std::string>, InvalidServer> normalize_rendezvous_server(std::string_view text);

// Trimmed text of exactly 64 hex digits, written again in lower case.
std::optional<std::string> canonical_hex64(std::string_view text);

}  // namespace ryn::app::settings
