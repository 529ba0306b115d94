#pragma once
// The in-memory settings record, the record a settings file is read into, and the first-run
// defaults. The file "ayarlar.json" is read by settings_reader.hpp and written by
// settings_writer.hpp; loading with its repairs is settings_load.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "identity/access_code.hpp"
#include "identity/known_hosts.hpp"

namespace ryn::app::settings {

inline constexpr std::uint16_t kDefaultPort = 47624;
inline constexpr const char* kFallbackHostName = "MOLVENIA-PC";
inline constexpr const char* kFallbackViewerName = "Molvenia";
inline constexpr std::size_t kMaxKnownHosts = 64;
inline constexpr std::size_t kMaxDeviceRules = 256;
inline constexpr std::size_t kMaxSeenViewers = 128;

using identity::Fingerprint;
using identity::KnownHost;
using identity::KnownHostText;
using identity::PinHash;

enum class VideoQuality { Low, Balanced, High };
const char* quality_name(VideoQuality quality);

struct DeviceRule {
    Fingerprint fingerprint{};
    std::optional<std::string> label;
    friend bool operator==(const DeviceRule&, const DeviceRule&) = default;
};

// A device rule as the settings file or the settings page gives it: the fingerprint still text.
struct DeviceRuleText {
    std::string fingerprint_hex;
    std::optional<std::string> label;
    friend bool operator==(const DeviceRuleText&, const DeviceRuleText&) = default;
};

struct PinNone {
    friend bool operator==(const PinNone&, const PinNone&) = default;
};
// The stored "pin_protected" text that could not be opened for this user, kept to be written back.
struct PinUnreadable {
    std::string stored;
    friend bool operator==(const PinUnreadable&, const PinUnreadable&) = default;
};
using PinState = std::variant<PinNone, PinHash, PinUnreadable>;

struct Settings {
    std::uint16_t port = kDefaultPort;
    std::string host_name;
    std::string viewer_name;
    PinState pin = PinNone{};
    std::vector<KnownHost> known_hosts;
    std::uint32_t monitor_index = 0;
    VideoQuality quality = VideoQuality::Balanced;
    bool file_sharing = false;
    std::optional<std::string> share_dir;
    std::optional<std::array<std::uint8_t, 4>> bind_addr;
    bool allowlist_enabled = false;
    std::vector<DeviceRule> allowed_devices;
    std::vector<DeviceRule> blocked_devices;
    std::vector<Fingerprint> seen_viewers;
    bool internet_enabled = true;
    std::optional<std::string> rendezvous_server;
    std::optional<std::string> rendezvous_fingerprint;
    bool needs_review = false;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// One member per key of the file; absent members were not given.
struct SettingsFile {
    std::optional<std::uint16_t> port;
    std::optional<std::string> host_name;
    std::optional<std::string> viewer_name;
    std::optional<std::string> pin_protected;
    std::optional<PinHash> pin_hash;
    std::vector<KnownHostText> known_hosts;
    std::uint32_t monitor_index = 0;
    VideoQuality quality = VideoQuality::Balanced;
    bool file_sharing = false;
    std::optional<std::string> share_dir;
    std::optional<std::string> bind_addr;
    bool allowlist_enabled = false;
    std::vector<DeviceRuleText> allowed_devices;
    std::vector<DeviceRuleText> blocked_devices;
    std::vector<std::string> seen_viewers;
    std::optional<bool> internet_enabled;
    std::optional<std::string> rendezvous_server;
    std::optional<std::string> rendezvous_fingerprint;
    bool needs_review = false;
};

// First-run settings: host name from gethostname, viewer name from $USER (cleaned to 64
// characters), each with its fallback.
Settings default_settings();

// "a.b.c.d" of an IPv4 address.
std::string ipv4_text(const std::array<std::uint8_t, 4>& addr);
// Strict dotted form: four numbers 0-255, no sign, no leading zero, at most 15 characters.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

}  // namespace ryn::app::settings
